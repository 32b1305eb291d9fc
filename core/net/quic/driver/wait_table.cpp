/*
 * Parks suspended operations in lists under an ordered key and completes them when their attempt
 * succeeds or they are cancelled. A second index from id to key lets cancel go straight to one
 * list. Both structures change together, and a list that runs empty is erased from the map.
 */
#include "net/quic/driver/wait_table.h"

#include <asio/error.hpp>

#include <utility>
#include <vector>

namespace kestavon::net::quic {

// An id must be unique while parked: emplace keeps the first key, so cancel would search only that
// key's list.
void WaitTable::park(std::uint64_t id, WaitKey key, Attempt attempt, rt::detail::ParkedPtr op) {
    waits_[key].push_back(Entry{id, std::move(attempt), std::move(op)});
    key_of_.emplace(id, key);
}

std::size_t WaitTable::serve_at(Map::iterator it) {
    std::size_t done = 0;
    auto& list = it->second;
    for (auto e = list.begin(); e != list.end();) {
        if (!e->attempt()) {
            ++e;
            continue;
        }
        // The entry leaves both structures before complete runs, so a later cancel of this id
        // returns false.
        key_of_.erase(e->id);
        auto op = std::move(e->op);
        e = list.erase(e);
        op->complete({});
        ++done;
    }
    if (list.empty()) waits_.erase(it);
    return done;
}

std::size_t WaitTable::serve(const WaitKey& key) {
    auto it = waits_.find(key);
    return it == waits_.end() ? 0 : serve_at(it);
}

std::size_t WaitTable::serve_kind(ConnId conn, WaitKind kind) {
    std::size_t done = 0;
    // The lowest stream value starts the scan at this kind's first key; it++ steps on before
    // serve_at may erase that place.
    auto it = waits_.lower_bound(WaitKey{conn, kind, INT64_MIN});
    while (it != waits_.end() && it->first.conn == conn && it->first.kind == kind) done += serve_at(it++);
    return done;
}

std::size_t WaitTable::serve_connection(ConnId conn) {
    std::size_t done = 0;
    auto it = waits_.lower_bound(WaitKey{conn, WaitKind{}, INT64_MIN});
    while (it != waits_.end() && it->first.conn == conn) done += serve_at(it++);
    return done;
}

bool WaitTable::cancel(std::uint64_t id) {
    auto k = key_of_.find(id);
    if (k == key_of_.end()) return false;
    auto it = waits_.find(k->second);
    key_of_.erase(k);
    auto& list = it->second;
    for (auto e = list.begin(); e != list.end(); ++e) {
        if (e->id != id) continue;
        auto op = std::move(e->op);
        list.erase(e);
        if (list.empty()) waits_.erase(it);
        op->complete(asio::error::operation_aborted);
        return true;
    }
    return false;
}

std::list<rt::detail::ParkedPtr> WaitTable::take_all() {
    std::list<rt::detail::ParkedPtr> all;
    for (auto& [key, list] : waits_)
        for (auto& e : list) all.push_back(std::move(e.op));
    // The attempts go too: they may hold what the waits' coroutines own.
    waits_.clear();
    key_of_.clear();
    return all;
}

}  // namespace kestavon::net::quic
