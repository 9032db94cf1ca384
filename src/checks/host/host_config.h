// The host tests' view of this machine: drive and share maps, the registry files and the
// power commands, read from orvik.ini and read again when the file changes.
//
//   [Drives]        C=/            D=/srv/data          (letter, with or without ":")
//   [Shares]        data=/srv/data;alice:<sha256 hex of the password>,bob:<...>
//                   \\filer\logs=/var/log                (a share of a named host)
//   [Registry]      Folder=/etc/orvik/registry           (default: "registry" in the data folder)
//   [RegistryHosts] dbserver=dbserver.reg                (another machine's file in the folder)
//   [Power]         Reboot=systemctl reboot   Halt=systemctl halt   PowerOff=systemctl poweroff
//                   Force=-i   Remote=<argv template with {machine} {message} {timeout}
//                   {reboot} {force}>
#pragma once

#include <array>
#include <memory>
#include <string>

#include "platform/host_paths.h"
#include "platform/ini_file.h"

namespace orvik {

// True for names of this machine: empty, "localhost", "<local computer>", "127." addresses,
// ".", and its own names and interface addresses (IsOwnMachineName); a name's trailing root dot
// ("localhost.") changes nothing.
bool IsLocalMachineName(const std::string& host);

// The drive and share maps of orvik.ini in the program folder.
std::shared_ptr<const platform::THostPathConfig> HostPathConfigFromIni();

// The settings file as last read (read again when it changed).
std::shared_ptr<const platform::TIniDocument> HostIni();

struct TPowerSettings {
  std::array<std::string, 4> FKinds;  // command lines of the shutdown kinds 0 to 3
  std::string FForce;                 // option appended for a forced shutdown
  std::string FRemote;                // template of the remote shutdown, empty: none
};
TPowerSettings PowerSettingsFromIni();

// The local path of a request's 8-bit path (ANSI code page), through the drive and share maps;
// false when it names nothing served here.
bool MapRequestPath(const std::string& ansiPath, std::string& local);

// Installs the drive and share maps, the registry files and the share connector. Called once
// at start-up by the handler registration.
void InstallHostPlatform();

}  // namespace orvik
