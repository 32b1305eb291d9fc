// Costs of the wire layer: strict decoding against protobuf's own parser,
// encoding, framing over an in-memory stream, video frame streams, and the
// runtime's primitives. Run by hand: build/<dir>/bench/wire_bench

#include <benchmark/benchmark.h>

#include "net/framing/framed.h"
#include "net/framing/video_stream.h"
#include "protocol/decode.h"
#include "protocol/messages.h"
#include "runtime/async_mutex.h"
#include "runtime/channel.h"
#include "runtime/runtime.h"
#include "support/net/memory_stream.h"

namespace {

using namespace kestavon;

// The small sample: one nested message holding two floats, so fixed per-message costs weigh
// heavily in its figures.
protocol::ControlMessage input_event() {
    protocol::ControlMessage m;
    auto* mv = m.mutable_input_event()->mutable_mouse_move();
    mv->set_x(0.5f);
    mv->set_y(0.25f);
    return m;
}

// The large sample, with nested messages, byte strings of 16, 32 and 64 bytes and repeated
// addresses, so decoding it has many separate fields to walk.
protocol::RendezvousMessage peer_offer() {
    protocol::RendezvousMessage m;
    auto* o = m.mutable_peer_offer();
    o->set_pair_id(std::string(16, 'p'));
    o->mutable_peer()->set_name("Arbeitsplatz");
    o->mutable_peer()->mutable_id()->set_value(123456782);
    o->mutable_peer_key()->set_ed25519(std::string(32, 'k'));
    for (int i = 0; i < 3; ++i) o->add_lan_addrs("192.168.1.20:50000");
    o->add_reflexive_addrs("203.0.113.7:40000");
    auto* r = o->mutable_relay();
    r->set_relay_addr("relay.example:21117");
    r->mutable_key_a()->set_ed25519(std::string(32, 'a'));
    r->mutable_key_b()->set_ed25519(std::string(32, 'b'));
    r->set_signature(std::string(64, 's'));
    o->mutable_punch_at()->set_unix_millis(1700000000000);
    return m;
}

// Encodes the sample once, before the timed loop. Each iteration then pays for decoding and for
// destroying the result, which goes out of scope inside the loop.
template <class M>
void decode_strict(benchmark::State& state, const M& sample) {
    const auto bytes = protocol::encode(sample);
    for (auto _ : state) {
        auto r = protocol::decode<M>(bytes);
        benchmark::DoNotOptimize(r);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

// The baseline for decode_strict: same bytes, same loop, but only protobuf's parser. The
// difference between the two figures is what protocol::decode adds.
template <class M>
void parse_only(benchmark::State& state, const M& sample) {
    const auto bytes = protocol::encode(sample);
    for (auto _ : state) {
        // A fresh message each time; one kept across iterations would reuse its allocated strings
        // and submessages and make the baseline look cheaper.
        M m;
        benchmark::DoNotOptimize(m.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

void BM_DecodeStrict_InputEvent(benchmark::State& s) {
    decode_strict(s, input_event());
}
void BM_ParseOnly_InputEvent(benchmark::State& s) {
    parse_only(s, input_event());
}
void BM_DecodeStrict_PeerOffer(benchmark::State& s) {
    decode_strict(s, peer_offer());
}
void BM_ParseOnly_PeerOffer(benchmark::State& s) {
    parse_only(s, peer_offer());
}
BENCHMARK(BM_DecodeStrict_InputEvent);
BENCHMARK(BM_ParseOnly_InputEvent);
BENCHMARK(BM_DecodeStrict_PeerOffer);
BENCHMARK(BM_ParseOnly_PeerOffer);

void BM_Encode_PeerOffer(benchmark::State& state) {
    const auto m = peer_offer();
    for (auto _ : state) benchmark::DoNotOptimize(protocol::encode(m));
}
BENCHMARK(BM_Encode_PeerOffer);

// Frames written and read back through an in-memory stream, 1000 per batch.
void BM_FramedControlRoundTrip(benchmark::State& state) {
    // Built once outside the loop, so starting the runtime's threads is not part of the figure.
    rt::Runtime rt({1, 1});
    const auto m = input_event();
    for (auto _ : state) {
        // Capturing by reference works because block_on hands back the coroutine's result, so the
        // coroutine has ended before m goes away.
        auto r = rt.block_on([&]() -> asio::awaitable<int> {
            auto pair = testsupport::memory_stream_pair();
            int got = 0;
            // Each write is followed by its own read, so no more than one frame waits in the
            // stream. The count goes into the result to keep the reads observable.
            for (int i = 0; i < 1000; ++i) {
                (void)co_await net::write_control_message(pair.a, m);
                if ((co_await net::read_control_message(pair.b)).ok()) ++got;
            }
            co_return got;
        });
        benchmark::DoNotOptimize(r);
    }
    state.SetItemsProcessed(state.iterations() * 1000);
}
// Wall time, because the default CPU time covers the benchmark's own thread and would miss work
// done on the runtime's threads.
BENCHMARK(BM_FramedControlRoundTrip)->Unit(benchmark::kMillisecond)->UseRealTime();

// One video frame stream of the given payload size: write, read, parse.
void BM_VideoFrameStream(benchmark::State& state) {
    rt::Runtime rt({1, 1});
    // Comes from the Arg values at the registration: 102,400 or 307,200 bytes.
    const auto size = static_cast<std::size_t>(state.range(0));
    const rt::SharedBytes payload(std::vector<std::uint8_t>(size, 0x42));
    net::FrameHeaderBuilder builder;
    for (auto _ : state) {
        auto r = rt.block_on([&]() -> asio::awaitable<bool> {
            // A new pipe per frame, its creation included in the time. The write is awaited before
            // the read starts, so the pipe has to take the whole frame with nobody draining it.
            auto pipe = testsupport::MemoryPipe::create();
            auto send = pipe->send_half();
            auto recv = pipe->recv_half();
            net::EncodedFrame f{payload, 1920, 1080, false};
            auto header = builder.build(f, 0, net::PointerPosition{0.5f, 0.5f}, 1);
            (void)co_await net::write_video_frame(*send, header, payload);
            auto frame = co_await net::read_video_frame(*recv);
            co_return frame.has_value();
        });
        benchmark::DoNotOptimize(r);
    }
    // Counts payload bytes only; the header's few bytes are left out of the rate.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(BM_VideoFrameStream)
    ->Arg(100 * 1024)
    ->Arg(300 * 1024)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

// Parsing alone (the stream already in one buffer).
void BM_ParseVideoStream(benchmark::State& state) {
    net::FrameHeaderBuilder builder;
    net::EncodedFrame f{rt::SharedBytes(std::vector<std::uint8_t>(100 * 1024, 1)), 1920, 1080, true};
    const auto header = builder.build(f, 0, std::nullopt, 1);
    // Must run before the serialisation below: ByteSizeLong stores the nested sizes that
    // SerializeWithCachedSizesToArray relies on.
    const std::size_t h = header.ByteSizeLong();
    // Laid out as a 4-byte length, h bytes of header, then room for the payload. The vector starts
    // zeroed and the payload area stays so.
    std::vector<std::uint8_t> stream(4 + h + f.access_unit.size());
    // Writes just the lowest byte of a little-endian length; the other three stay zero. This holds
    // while the header is under 256 bytes.
    stream[0] = static_cast<std::uint8_t>(h);
    header.SerializeWithCachedSizesToArray(stream.data() + 4);
    for (auto _ : state) {
        // The parser takes its buffer by move, so every iteration needs its own copy, made while
        // the clock is stopped.
        state.PauseTiming();
        auto copy = stream;
        state.ResumeTiming();
        benchmark::DoNotOptimize(net::parse_video_stream(std::move(copy)));
    }
}
BENCHMARK(BM_ParseVideoStream);

// Bounded channel of 16 between two tasks on two threads, 10,000 per batch.
void BM_ChannelPingPong(benchmark::State& state) {
    rt::Runtime rt({2, 1});
    for (auto _ : state) {
        auto r = rt.block_on([]() -> asio::awaitable<int> {
            auto ex = co_await asio::this_coro::executor;
            auto [tx, rx] = rt::channel<int>(16);
            // The sender moves into the producer and is gone when that task is, which lets the
            // receive loop below come to an end.
            auto producer = rt::spawn(ex, [tx = std::move(tx)]() mutable -> asio::awaitable<void> {
                for (int i = 0; i < 10000; ++i) (void)co_await tx.send(i);
            });
            // Drain first, then join: the producer cannot get 10,000 values through 16 slots
            // unless somebody receives, so joining first would wait forever.
            int n = 0;
            while (co_await rx.receive()) ++n;
            (void)co_await producer.join();
            co_return n;
        });
        benchmark::DoNotOptimize(r);
    }
    state.SetItemsProcessed(state.iterations() * 10000);
}
BENCHMARK(BM_ChannelPingPong)->Unit(benchmark::kMillisecond)->UseRealTime();

// Four tasks on four threads taking one AsyncMutex, 1000 times each.
void BM_AsyncMutexContended(benchmark::State& state) {
    rt::Runtime rt({4, 1});
    for (auto _ : state) {
        auto r = rt.block_on([]() -> asio::awaitable<int> {
            auto ex = co_await asio::this_coro::executor;
            // Lives in this coroutine's frame while the tasks hold references to it, so every task
            // must be joined before the co_return.
            rt::Locked<int> counter(0);
            std::vector<rt::TaskHandle<void>> tasks;
            for (int t = 0; t < 4; ++t)
                tasks.push_back(rt::spawn(ex, [&counter]() -> asio::awaitable<void> {
                    // The guard is a temporary that dies at the end of the statement, so each
                    // increment is one full lock and unlock.
                    for (int i = 0; i < 1000; ++i) ++*co_await counter.lock();
                }));
            for (auto& t : tasks) (void)co_await t.join();
            // With all tasks joined nobody else holds the lock, so try_lock gets it; the value is
            // 4 * 1000 = 4000.
            co_return **counter.try_lock();
        });
        benchmark::DoNotOptimize(r);
    }
    state.SetItemsProcessed(state.iterations() * 4000);
}
BENCHMARK(BM_AsyncMutexContended)->Unit(benchmark::kMillisecond)->UseRealTime();

// Each task is joined before the next is spawned, so this is the cost of one spawn and join in
// sequence, not of many tasks running in parallel.
void BM_SpawnJoin(benchmark::State& state) {
    rt::Runtime rt({2, 1});
    for (auto _ : state) {
        auto r = rt.block_on([]() -> asio::awaitable<int> {
            auto ex = co_await asio::this_coro::executor;
            int sum = 0;
            for (int i = 0; i < 1000; ++i) {
                auto h = rt::spawn(ex, [i]() -> asio::awaitable<int> { co_return i; });
                auto v = co_await h.join();
                // A failed join adds 0; when all succeed the sum is 0 + 1 + ... + 999 = 499,500.
                sum += v.ok() ? *v : 0;
            }
            co_return sum;
        });
        benchmark::DoNotOptimize(r);
    }
    state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_SpawnJoin)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
