#pragma once
// The error of the mDNS facility: why the daemon could not be used, why a
// record was refused, or why a call got no answer. Displays as a German text;
// the facility's own wording (avahi's, in English) rides along as the detail.

#include <string>

namespace kestavon::net {

class MdnsError {
public:
    enum class Kind {
        Unavailable,    // no daemon or no system bus: discovery is off, the core runs on
        Facility,       // the daemon or its client library reported a failure
        InvalidRecord,  // the record breaks the DNS-SD rules (label or TXT length, names)
        Timeout,        // the facility's thread did not answer in time
        Stopped,        // the facility was shut down or lost its daemon
        NotRegistered,  // a withdrawal named a record that is not published
    };

    static MdnsError unavailable(std::string detail) { return {Kind::Unavailable, std::move(detail)}; }
    static MdnsError facility(std::string detail) { return {Kind::Facility, std::move(detail)}; }
    static MdnsError invalid_record(std::string detail) { return {Kind::InvalidRecord, std::move(detail)}; }
    static MdnsError timeout(std::string what) { return {Kind::Timeout, std::move(what)}; }
    static MdnsError stopped() { return {Kind::Stopped, {}}; }
    static MdnsError not_registered(std::string full_name) {
        return {Kind::NotRegistered, std::move(full_name)};
    }

    Kind kind() const { return kind_; }
    bool is(Kind k) const { return kind_ == k; }
    const std::string& detail() const { return detail_; }

    std::string message() const;

private:
    MdnsError(Kind k, std::string d) : kind_(k), detail_(std::move(d)) {}
    Kind kind_;
    std::string detail_;
};

}  // namespace kestavon::net
