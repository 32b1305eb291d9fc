#pragma once
// The images the screen source grabs into, shared with the pictures it
// delivers: a picture is a view of the very memory the X server wrote (a
// MIT-SHM segment, or client memory filled by plain image requests where the
// server cannot share ours), so a grab costs neither a new 8 MB buffer nor a
// copy out.
//
// An image is lent while any view of a picture taken from it lives, and no grab
// writes into it until the last such view is gone. Views may be dropped on any
// thread and may outlive the pool: the memory goes with the last of them. At
// most max_lendable images of the current size are kept; while all of them are
// lent, grabs go to one spare image that is never lent, and its pictures are
// copied out. However many pictures the caller holds, the pool holds at most
// max_lendable + 1 images.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "remote/screen_source.h"
#include "remote/x11/x11_connection.h"
#include "runtime/result.h"
#include "runtime/shared_bytes.h"

namespace kestavon::remote::x11 {

class ImagePool {
public:
    // Enough for the picture the capturer keeps as its reference, one with the
    // encoder and one more on its way; beyond that a copy is cheaper than more
    // memory.
    static constexpr std::size_t max_lendable = 3;

    // Calls go to the connection's default screen; `connection` must outlive
    // the pool. With `shared_memory` (the server offers MIT-SHM) images are
    // shared segments; should the server fail to attach one, the pool goes on
    // with plain image requests.
    ImagePool(const Connection& connection, bool shared_memory);
    // Detaches the segments from the server, unless the connection is lost.
    ~ImagePool();
    ImagePool(const ImagePool&) = delete;
    ImagePool& operator=(const ImagePool&) = delete;

    struct Image;

    // Grabs `rect` of the root window into an image that no picture views.
    // The image stays valid until the next grab. A rectangle of another size
    // than the last one releases the pool's images first (lent ones live on in
    // their pictures). Runs under the caller's `trap`. Errors:
    // "kein Speicher für das Bild", "XCreateImage fehlgeschlagen",
    // "XShmGetImage fehlgeschlagen", "XGetImage fehlgeschlagen"; on a lost
    // connection the caller's own text applies.
    rt::Result<Image*, std::string> grab(ErrorTrap& trap, const ScreenRect& rect);

    // Row `y` of the last grab into `image`: width × 4 bytes of BGRX.
    const std::uint8_t* row(const Image& image, int y) const;

    // The last grab into `image` as packed rows of width × 4 bytes: a view that
    // lends the image, or a copy for the spare image (and for a second call
    // after the same grab).
    rt::SharedBytes picture(Image& image);

    bool uses_shared_memory() const { return shared_memory_; }
    // Images held, lent or not, the spare included.
    std::size_t size() const;
    // Of those, the ones a live picture views.
    std::size_t lent() const;

private:
    rt::Result<std::unique_ptr<Image>, std::string> make_image(ErrorTrap& trap, bool lendable);
    void release_all();

    const Connection& connection_;
    bool shared_memory_;
    int width_ = 0, height_ = 0;  // of every image held
    std::vector<std::unique_ptr<Image>> lendable_;
    std::unique_ptr<Image> spare_;
};

}  // namespace kestavon::remote::x11
