#pragma once
// The commands, by group: each group's file declares its commands beside
// their bodies (see command_declaration.h for the frame they run in), and
// the dispatcher's table is made of these rows.

#include <span>

#include "shell/command_declaration.h"

namespace kestavon::desktop::commands {

// Core status, the LAN devices, the session list, a session's details,
// disconnecting, the session window (commands_core.cpp).
std::span<const CommandEntry> core_commands();
// Registration and the outgoing connect (commands_connect.cpp).
std::span<const CommandEntry> connect_commands();
// Settings, the access password, access answers (commands_settings.cpp).
std::span<const CommandEntry> settings_commands();
// A session window's input, commands and frames (commands_session.cpp).
std::span<const CommandEntry> session_commands();
// Installation and autostart (commands_install.cpp).
std::span<const CommandEntry> install_commands();
// Sign-in, registration, two-factor (commands_account.cpp).
std::span<const CommandEntry> account_commands();
// The account's devices and the claim of this one (commands_account_devices.cpp).
std::span<const CommandEntry> account_device_commands();
// Donations, the browser, the ICE servers of a call (commands_account_pages.cpp).
std::span<const CommandEntry> account_page_commands();

}  // namespace kestavon::desktop::commands
