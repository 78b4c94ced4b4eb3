// The per-user settings store (a QSettings file of organisation "Velmora",
// $XDG_CONFIG_HOME/Velmora/Velmora.conf) and the per-install id kept in it.
// Every reader and writer of the store goes through OpenUserSettings.
#pragma once

#include <QSettings>
#include <QString>

#include <memory>

// The per-install id; empty until LoadRandomSessionID has run, then fixed for
// the run.
extern QString RandomSessionID;

// Reads "RandomSessionID" from the store; when it is missing, not a text or
// shorter than 20 characters, a new one is made (MakeGUIDId) and stored.
// Store failures are silent.
void LoadRandomSessionID();

// The one accessor of the per-user settings store.
std::unique_ptr<QSettings> OpenUserSettings();

// Host (optionally "host:port") of the update service, reached over HTTPS.
// Setting "UpdateHost".
QString UpdateHost();

// Host of the web site that the links of the window open. Setting "SiteHost".
QString SiteHost();

// A PEM file of extra CA certificates that the update check trusts besides
// the system's; empty for none. Setting "ExtraCABundle".
QString ExtraCABundle();

inline constexpr char DefaultUpdateHost[] = "update.velmora.example";
inline constexpr char DefaultSiteHost[] = "www.velmora.example";
