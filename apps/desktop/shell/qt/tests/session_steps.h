#pragma once
// Steps of the end-to-end tests that a user takes on the real pages:
// connecting by the other end's ID, allowing the request there.

#include <QString>

#include <chrono>
#include <memory>
#include <string>

#include "program_instance.h"

namespace kestavon::desktop::qt::testkit {

// Clicks the button labelled `label` once it stands still (toolbars and
// dialogs slide in): a click at a moving button's centre misses it.
bool click_when_still(DevToolsPage& page, const QString& label,
                      std::chrono::milliseconds limit = std::chrono::seconds(10));

// `from` connects to `to` by its ID through the connect card; `to`'s owner
// allows remote control in the access dialog. The page of the session
// window that opens on `from`, or none with the reason.
std::unique_ptr<DevToolsPage> connect_with_approval(ProgramInstance& from, ProgramInstance& to, std::string* why,
                                                    std::chrono::milliseconds limit = std::chrono::seconds(30));

}  // namespace kestavon::desktop::qt::testkit
