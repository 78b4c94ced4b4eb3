/*
 * TurnOff saves the current state of three Qt screen-scaling variables and then sets or unsets
 * each one. RestoreEnvironment brings back the state saved by the latest TurnOff.
 */
#include "platform/ScreenScaling.h"

#include <QByteArray>
#include <QtGlobal>

#include <array>
#include <optional>

namespace ScreenScaling {
namespace {

struct Variable {
    const char* Name;
    const char* Off;  // nullptr: unset
    std::optional<QByteArray> Saved = std::nullopt;
};

std::array<Variable, 3> variables = {{
    {"QT_ENABLE_HIGHDPI_SCALING", "0"},
    {"QT_SCREEN_SCALE_FACTORS", nullptr},
    {"QT_SCALE_FACTOR", nullptr},
}};

}  // namespace

void TurnOff()
{
    for (Variable& variable : variables) {
        // An optional keeps "unset" apart from "set to an empty value".
        variable.Saved = qEnvironmentVariableIsSet(variable.Name)
                             ? std::optional<QByteArray>(qgetenv(variable.Name))
                             : std::nullopt;
        if (variable.Off)
            qputenv(variable.Name, variable.Off);
        else
            qunsetenv(variable.Name);
    }
}

void RestoreEnvironment()
{
    for (const Variable& variable : variables) {
        // A variable that was unset before TurnOff is unset again rather than left empty.
        if (variable.Saved)
            qputenv(variable.Name, *variable.Saved);
        else
            qunsetenv(variable.Name);
    }
}

}  // namespace ScreenScaling
