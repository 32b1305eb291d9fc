#pragma once
// Grabs rectangles of the X root window as BGRA: through a shared-memory image
// (MIT-SHM) when the server offers it, else through plain image requests. The
// DAMAGE extension tells whether anything was drawn since the last grab, so a
// still screen costs no copy at all; XFIXES tells whether the cursor is shown.
// A delivered picture views the image the server wrote into (see
// x11_image_pool.h): holding it keeps that image out of later grabs.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "remote/screen_source.h"
#include "remote/x11/x11_connection.h"

namespace kestavon::remote::x11 {

class X11ScreenSource final : public ScreenSource {
public:
    // Takes over the connection. Errors: the server's pixel layout is not
    // 32-bit BGRX ("Bildformat nicht unterstützt: …").
    static rt::Result<std::unique_ptr<X11ScreenSource>, std::string> create(
        std::unique_ptr<Connection> connection);
    ~X11ScreenSource() override;

    // Errors: "Monitor ohne Fläche", "Verbindung zum X-Server verloren",
    // "XShmGetImage fehlgeschlagen", "XGetImage fehlgeschlagen".
    rt::Result<Grab, std::string> grab(const GrabRequest& request) override;
    // The X connection, once DAMAGE is in use: its notices arrive there when
    // the screen is drawn on.
    int change_hint() const override;

    bool uses_shared_memory() const;
    bool uses_damage() const;
    // Grab images the source keeps, lent to pictures or not (bounded).
    std::size_t images_held() const;

private:
    struct Impl;
    X11ScreenSource(std::unique_ptr<Connection> connection, std::unique_ptr<Impl> impl);

    std::unique_ptr<Connection> connection_;
    std::unique_ptr<Impl> impl_;
};

}  // namespace kestavon::remote::x11
