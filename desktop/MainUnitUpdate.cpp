// placeholder until the update check lands
#include "MainUnit.h"

#include <QTimer>

void TMainForm::CheckUpdateTMTimer()
{
    CheckUpdateTM->stop();
}

void TMainForm::CheckForUpdate() {}

QString TMainForm::AddressListHex()
{
    return {};
}
