#include "net/quic/detail/quic_shutdown_hub.h"

#include <asio/execution/context.hpp>
#include <asio/execution_context.hpp>
#include <asio/query.hpp>

#include "net/quic/detail/quic_endpoint_core.h"

namespace kestavon::net::quic {

void ShutdownHub::shutdown() {
    std::vector<std::weak_ptr<EndpointCore>> cores;
    {
        std::lock_guard lk(mu_);
        for (const auto& [ptr, weak] : cores_) cores.push_back(weak);
    }
    // Destroying a coroutine may release an endpoint, which then leaves the
    // hub: hence the copy, and the mutex released.
    for (const auto& weak : cores)
        if (auto core = weak.lock()) core->guard().abandon_waits();
}

namespace {

// Owns the hub of one io_context. Endpoints hold the hub rather than the
// service: one may outlive its io_context, and with it the service.
class ShutdownService final : public asio::execution_context::service {
public:
    static asio::execution_context::id id;
    explicit ShutdownService(asio::execution_context& ctx) : service(ctx) {}
    const std::shared_ptr<ShutdownHub>& hub() const { return hub_; }

private:
    void shutdown() override { hub_->shutdown(); }
    std::shared_ptr<ShutdownHub> hub_ = std::make_shared<ShutdownHub>();
};

asio::execution_context::id ShutdownService::id;

}  // namespace

std::shared_ptr<ShutdownHub> ShutdownHub::of(const asio::any_io_executor& ex) {
    return asio::use_service<ShutdownService>(asio::query(ex, asio::execution::context)).hub();
}

}  // namespace kestavon::net::quic
