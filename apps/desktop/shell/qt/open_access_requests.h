#pragma once
// The access requests the pages were told of and not yet told are closed, in
// the order they came. An event reaches only the pages that listen when it is
// emitted; a main window whose page starts listening later (the program has
// just started, the page was reloaded) asks for these and shows them all the
// same. Main thread only.

#include <QtCore/QString>

#include <cstddef>
#include <utility>
#include <vector>

namespace kestavon::desktop::qt {

class OpenAccessRequests {
public:
    // The core keeps far fewer requests open; this only bounds what a stream
    // of events without their closing ones could pile up.
    static constexpr std::size_t kLimit = 16;

    // Notes what an emitted event says about open requests: "core://access-request"
    // opens one under its "request_id", "core://access-request-closed" (the bare
    // id) ends it. Other events, and payloads without a usable id, change nothing.
    void note(const QString& event, const QString& json);

    // The payloads of the open requests, oldest first, as one JSON array.
    QString json_array() const;

private:
    std::vector<std::pair<double, QString>> open_;
};

}  // namespace kestavon::desktop::qt
