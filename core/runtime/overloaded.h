#pragma once
// One visitor from several lambdas, for std::visit over the variants that
// carry the system's tagged values (session events, commands, ...).

namespace kestavon::rt {

template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace kestavon::rt
