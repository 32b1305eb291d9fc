/*
 * Keeps an ordered list of open access requests by reading the same events the pages get. note()
 * takes the id from the payload, drops the entry that has it and, for an opening event, appends
 * the payload; json_array() joins the stored texts.
 */
#include "shell/qt/open_access_requests.h"

#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QJsonValue>

#include <algorithm>
#include <optional>

namespace kestavon::desktop::qt {
namespace {

// Ids are integers below 2^53 and travel as JSON numbers.
std::optional<double> usable_id(const QJsonValue& v) {
    if (!v.isDouble()) return std::nullopt;
    const double d = v.toDouble();
    // The range is checked before the cast, which is undefined for a double too large for long
    // long. The negated test also refuses NaN, and 1.5 fails because the cast gives 1.
    if (!(d >= 0) || d > 9007199254740991.0 || d != static_cast<double>(static_cast<long long>(d)))
        return std::nullopt;
    return d;
}

}  // namespace

void OpenAccessRequests::note(const QString& event, const QString& json) {
    const bool opened = event == QLatin1String("core://access-request");
    if (!opened && event != QLatin1String("core://access-request-closed")) return;
    std::optional<double> id;
    if (opened) {
        const auto doc = QJsonDocument::fromJson(json.toUtf8());
        if (doc.isObject()) id = usable_id(doc.object().value(QLatin1String("request_id")));
    } else {
        // A bare number is no JSON document of its own for Qt.
        const auto doc = QJsonDocument::fromJson("[" + json.toUtf8() + "]");
        // A payload such as 1,2 also parses once wrapped, hence the size check.
        if (doc.isArray() && doc.array().size() == 1) id = usable_id(doc.array().at(0));
    }
    if (!id) return;
    // Runs for openings too: a repeated id replaces its old payload and moves to the back.
    std::erase_if(open_, [&](const auto& entry) { return entry.first == *id; });
    if (!opened) return;
    if (open_.size() >= kLimit) open_.erase(open_.begin());
    open_.emplace_back(*id, json);
}

QString OpenAccessRequests::json_array() const {
    QString out = QStringLiteral("[");
    for (const auto& [id, json] : open_) {
        if (out.size() > 1) out += QLatin1Char(',');
        out += json;
    }
    out += QLatin1Char(']');
    return out;
}

}  // namespace kestavon::desktop::qt
