#pragma once
// The desktop shell's account commands against the test account service: a
// ShellBed whose application state has no core, a key store whose token
// writes can fail, and settings pointing at the service.

#include <nlohmann/json.hpp>

#include "account/tests/exchange_bed.h"
#include "shell_bed.h"
#include "support/account/account_service.h"

namespace kestavon::desktop::testing {

class AccountShell {
public:
    explicit AccountShell(Settings settings = {}, bool with_api = true) {
        if (with_api) settings.api_url = service->base_url();
        state = std::make_shared<AppState>("volatile", store, core::Core(nullptr), settings);
        bed.context().manage(state);
    }

    Answer call(const std::string& name, const nlohmann::json& args) { return bed.dispatch(name, args.dump()); }

    // The service's requests since the last look, and forgets them.
    std::vector<testsupport::RecordedRequest> take_requests() {
        auto r = service->requests();
        service->clear_requests();
        return r;
    }

    ShellBed bed;
    std::unique_ptr<testsupport::AccountService> service = account::testing::start_service();
    std::shared_ptr<account::testing::TokenStore> store = std::make_shared<account::testing::TokenStore>();
    std::shared_ptr<AppState> state;
};

inline nlohmann::json parsed(const Answer& a) { return nlohmann::json::parse(a.json); }

}  // namespace kestavon::desktop::testing
