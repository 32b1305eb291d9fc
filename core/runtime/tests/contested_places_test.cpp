// Who gives way when places a stranger can fill are full: never the lone
// newcomer while a crowd or an unproven holder has places, never a holder on
// record for a stranger.

#include "runtime/contested_places.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestavon::rt {
namespace {

using Pool = ContestedPlaces::Pool;
using Cause = ContestedPlaces::Cause;
using Ticket = ContestedPlaces::Ticket;

Ticket take(ContestedPlaces& places, const std::string& holder, const std::string& group,
            Pool pool = Pool::Strangers) {
    auto a = places.admit(holder, group, pool);
    EXPECT_TRUE(a.ticket) << holder;
    return a.ticket.value_or(0);
}

TEST(ContestedPlaces, EachRuleNamesWhoGivesWay) {
    struct Case {
        const char* name;
        // Holders already in, oldest first: {holder, group}.
        std::vector<std::pair<std::string, std::string>> before;
        std::pair<std::string, std::string> newcomer;
        // Index into `before` of each holder that gives way, and why.
        std::vector<std::pair<std::size_t, Cause>> gone;
    };
    // Three places, two per group.
    const Case cases[] = {
        {"room: nobody", {{"a", "x"}, {"b", "y"}}, {"c", "z"}, {}},
        {"full, all alone: the oldest",
         {{"a", "x"}, {"b", "y"}, {"c", "z"}},
         {"d", "w"},
         {{0, Cause::PoolFull}}},
        {"full: the crowd's oldest, not the older lone one",
         {{"a", "x"}, {"b", "y"}, {"c", "y"}},
         {"d", "w"},
         {{1, Cause::PoolFull}}},
        {"group at its limit: its own oldest",
         {{"a", "y"}, {"b", "x"}, {"c", "y"}},
         {"d", "y"},
         {{0, Cause::GroupFull}}},
        {"asking again: its own place only",
         {{"a", "x"}, {"b", "y"}, {"c", "z"}},
         {"b", "y"},
         {{1, Cause::Replaced}}},
        {"asking again from elsewhere: its own place",
         {{"a", "x"}, {"b", "x"}, {"c", "z"}},
         {"a", "w"},
         {{0, Cause::Replaced}}},
        {"nobody in particular never replaces", {{"", "x"}, {"", "y"}}, {"", "x"}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ContestedPlaces places({2, 3, 3});
        std::vector<Ticket> tickets;
        for (const auto& [holder, group] : c.before) tickets.push_back(take(places, holder, group));
        auto admitted = places.admit(c.newcomer.first, c.newcomer.second, Pool::Strangers);
        ASSERT_TRUE(admitted.ticket);
        ASSERT_EQ(admitted.evicted.size(), c.gone.size());
        for (std::size_t i = 0; i < c.gone.size(); ++i) {
            EXPECT_EQ(admitted.evicted[i].ticket, tickets[c.gone[i].first]);
            EXPECT_EQ(admitted.evicted[i].cause, c.gone[i].second);
        }
        for (std::size_t i = 0; i < tickets.size(); ++i) {
            bool evicted = false;
            for (const auto& g : c.gone) evicted = evicted || g.first == i;
            EXPECT_EQ(places.holds(tickets[i]), !evicted) << i;
        }
        EXPECT_TRUE(places.holds(*admitted.ticket));
        EXPECT_LE(places.held(Pool::Strangers), 3u);
    }
}

// Eight keys behind one address ask again and again; one honest newcomer from
// elsewhere keeps its place through every later round.
TEST(ContestedPlaces, ACrowdAskingAgainAndAgainMakesRoomOnlyFromItself) {
    ContestedPlaces places({8, 8, 8});
    auto round = [&](const std::string& prefix) {
        for (int k = 0; k < 8; ++k) take(places, prefix + std::to_string(k), "198.51.100.7");
    };
    round("stranger");
    const Ticket honest = take(places, "honest", "203.0.113.2");
    for (int r = 0; r < 20; ++r) round("stranger");
    EXPECT_TRUE(places.holds(honest));
    EXPECT_EQ(places.held(Pool::Strangers), 8u);
    // Fresh keys for every ask make no difference: the address is the crowd.
    for (int r = 0; r < 20; ++r) round("fresh" + std::to_string(r) + "-");
    EXPECT_TRUE(places.holds(honest));
    EXPECT_EQ(places.held_by("198.51.100.7", Pool::Strangers), 7u);
}

TEST(ContestedPlaces, HoldersOnRecordKeepPlacesStrangersCannotTake) {
    ContestedPlaces places({4, 3, 2});
    const Ticket own = take(places, "laptop", "laptop", Pool::Known);
    for (int i = 0; i < 30; ++i) take(places, "stranger" + std::to_string(i), "stranger" + std::to_string(i));
    EXPECT_TRUE(places.holds(own));
    EXPECT_EQ(places.held(Pool::Strangers), 3u);
    // A full pool of known holders makes room from itself.
    const Ticket phone = take(places, "phone", "phone", Pool::Known);
    const Ticket tablet = take(places, "tablet", "tablet", Pool::Known);
    EXPECT_FALSE(places.holds(own));
    EXPECT_TRUE(places.holds(phone) && places.holds(tablet));
    // A holder that comes back with a place in the other pool gives that up.
    auto back = places.admit("phone", "phone", Pool::Strangers);
    ASSERT_EQ(back.evicted.size(), 2u);
    EXPECT_EQ(back.evicted[0].ticket, phone);
    EXPECT_EQ(back.evicted[0].cause, Cause::Replaced);
    EXPECT_EQ(back.evicted[1].cause, Cause::PoolFull);
    EXPECT_EQ(places.held(Pool::Known), 1u);
    EXPECT_EQ(places.held(Pool::Strangers), 3u);
}

TEST(ContestedPlaces, AFloodIsReportedOncePerCauseUntilThePoolHasRoomAgain) {
    ContestedPlaces places({1, 2, 2});
    take(places, "a", "x");
    take(places, "b", "y");
    std::vector<bool> firsts;
    for (int i = 0; i < 5; ++i) {
        auto a = places.admit("n" + std::to_string(i), "g" + std::to_string(i), Pool::Strangers);
        ASSERT_EQ(a.evicted.size(), 1u);
        firsts.push_back(a.evicted[0].first);
    }
    EXPECT_EQ(firsts, (std::vector<bool>{true, false, false, false, false}));
    // Another cause is reported on its own.
    auto same_group = places.admit("m", "g4", Pool::Strangers);
    ASSERT_EQ(same_group.evicted.size(), 1u);
    EXPECT_EQ(same_group.evicted[0].cause, Cause::GroupFull);
    EXPECT_TRUE(same_group.evicted[0].first);
    // Room again: the next flood is reported again.
    places.release(*places.oldest_of("g3", Pool::Strangers));
    EXPECT_TRUE(places.admit("quiet", "q", Pool::Strangers).evicted.empty());
    auto next = places.admit("loud", "l", Pool::Strangers);
    ASSERT_EQ(next.evicted.size(), 1u);
    EXPECT_TRUE(next.evicted[0].first);
}

TEST(ContestedPlaces, ReleasesAreCountedOnceAndEmptyPoolsAdmitNobody) {
    ContestedPlaces places({2, 2, 0});
    const Ticket a = take(places, "a", "x");
    auto b = places.admit("b", "x", Pool::Strangers);
    auto c = places.admit("c", "x", Pool::Strangers);  // x at its limit: a goes
    EXPECT_FALSE(places.release(a)) << "an evicted place is not given back twice";
    EXPECT_TRUE(places.release(*b.ticket));
    EXPECT_FALSE(places.release(*b.ticket));
    EXPECT_EQ(places.held(Pool::Strangers), 1u);
    EXPECT_EQ(places.held_by("x", Pool::Strangers), 1u);
    EXPECT_EQ(places.crowded_oldest(Pool::Strangers), c.ticket);
    // The holder's index goes with the place: asking again replaces nothing.
    EXPECT_TRUE(places.admit("b", "y", Pool::Strangers).evicted.empty());
    EXPECT_FALSE(places.admit("k", "k", Pool::Known).ticket) << "a pool of no places";
    EXPECT_EQ(places.crowded_oldest(Pool::Known), std::nullopt);
    ContestedPlaces none({0, 5, 5});
    EXPECT_FALSE(none.admit("a", "x", Pool::Strangers).ticket);
}

}  // namespace
}  // namespace kestavon::rt
