// Owns a device handle while a port is being opened, until the port takes it
// over: a failed step (or an allocation failure) still closes it. `Traits`
// gives the handle type, its empty value and how to close it.
#pragma once

#include <utility>

namespace torquill {

template <typename Traits>
class HandleGuard {
public:
    using Handle = typename Traits::Handle;

    explicit HandleGuard(Handle handle) : handle_(handle) {}
    HandleGuard(const HandleGuard&) = delete;
    HandleGuard& operator=(const HandleGuard&) = delete;
    ~HandleGuard() {
        if (handle_ != Traits::none()) {
            Traits::close(handle_);
        }
    }

    [[nodiscard]] Handle get() const { return handle_; }
    Handle release() { return std::exchange(handle_, Traits::none()); }

private:
    Handle handle_;
};

}  // namespace torquill
