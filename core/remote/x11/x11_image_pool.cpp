#include "remote/x11/x11_image_pool.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <sys/ipc.h>
#include <sys/shm.h>

namespace kestavon::remote::x11 {
namespace {

// The pixels of one image. Owned by the pool's image and by every picture lent
// from it, so that the pixels outlive both the pool and the server's
// attachment when a picture is still held.
struct Pixels {
    char* data = nullptr;
    bool shared = false;  // an attached segment (shmdt), else malloc'd
    // A live picture views these pixels. Set by the grab thread when it lends
    // them, cleared (release) by whichever thread drops the last view; read
    // (acquire) before a grab writes again, so every read of the picture comes
    // before the server's next write.
    std::atomic<bool> lent{false};

    Pixels() = default;
    Pixels(const Pixels&) = delete;
    Pixels& operator=(const Pixels&) = delete;
    ~Pixels() {
        if (!data) return;
        if (shared)
            shmdt(data);
        else
            std::free(data);
    }
};

}  // namespace

struct ImagePool::Image {
    std::shared_ptr<Pixels> pixels;
    XImage* header = nullptr;  // describes `pixels`; never frees them
    XShmSegmentInfo shm{};
    bool attached = false;  // the server holds the segment
    bool lendable = false;  // false for the spare
};

ImagePool::ImagePool(const Connection& connection, bool shared_memory)
    : connection_(connection), shared_memory_(shared_memory) {}

ImagePool::~ImagePool() {
    release_all();
}

std::size_t ImagePool::size() const {
    return lendable_.size() + (spare_ ? 1 : 0);
}

std::size_t ImagePool::lent() const {
    std::size_t n = 0;
    for (const auto& image : lendable_) n += image->pixels->lent.load(std::memory_order_acquire);
    return n;
}

void ImagePool::release_all() {
    if (spare_) lendable_.push_back(std::move(spare_));
    if (lendable_.empty()) return;
    Display* d = connection_.display();
    if (!connection_.lost()) {
        ErrorTrap trap(d);
        for (const auto& image : lendable_)
            if (image->attached) XShmDetach(d, &image->shm);
        trap.sync();
    }
    for (const auto& image : lendable_) {
        image->header->data = nullptr;  // the pixels are not the header's to free
        XDestroyImage(image->header);   // client side only, fine on a lost connection too
    }
    // The pixels go with their last owner: a picture still held keeps them.
    lendable_.clear();
}

rt::Result<std::unique_ptr<ImagePool::Image>, std::string> ImagePool::make_image(ErrorTrap& trap, bool lendable) {
    Display* d = connection_.display();
    const int screen = DefaultScreen(d);
    Visual* visual = DefaultVisual(d, screen);
    const auto depth = static_cast<unsigned>(DefaultDepth(d, screen));
    const auto w = static_cast<unsigned>(width_), h = static_cast<unsigned>(height_);
    auto image = std::make_unique<Image>();
    image->pixels = std::make_shared<Pixels>();
    image->lendable = lendable;
    if (shared_memory_) {
        image->header = XShmCreateImage(d, visual, depth, ZPixmap, nullptr, &image->shm, w, h);
        if (image->header) {
            const std::size_t bytes = std::size_t(image->header->bytes_per_line) * h;
            image->shm.shmid = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
            if (image->shm.shmid >= 0) {
                void* at = shmat(image->shm.shmid, nullptr, 0);
                if (at != reinterpret_cast<void*>(-1)) {
                    image->shm.shmaddr = image->header->data = static_cast<char*>(at);
                    image->shm.readOnly = False;
                    image->pixels->data = image->shm.shmaddr;
                    image->pixels->shared = true;
                    trap.clear();
                    XShmAttach(d, &image->shm);
                    const bool attached = trap.sync();
                    trap.clear();
                    // Removed now, so the segment goes away with the last detach even after a crash.
                    shmctl(image->shm.shmid, IPC_RMID, nullptr);
                    if (attached) {
                        image->attached = true;
                        return image;
                    }
                } else {
                    shmctl(image->shm.shmid, IPC_RMID, nullptr);
                }
            }
            image->header->data = nullptr;
            XDestroyImage(image->header);
            image->header = nullptr;
            image->pixels = std::make_shared<Pixels>();  // unmaps a segment the server refused
        }
        // A server that cannot share our memory (another host, another IPC
        // namespace) still answers plain image requests.
        shared_memory_ = false;
    }
    const std::size_t bytes = std::size_t(w) * h * 4;
    image->pixels->data = static_cast<char*>(std::malloc(bytes));
    if (!image->pixels->data) return rt::err(std::string("kein Speicher für das Bild"));
    image->header = XCreateImage(d, visual, depth, ZPixmap, 0, image->pixels->data, w, h, 32, width_ * 4);
    if (!image->header) return rt::err(std::string("XCreateImage fehlgeschlagen"));
    return image;
}

rt::Result<ImagePool::Image*, std::string> ImagePool::grab(ErrorTrap& trap, const ScreenRect& rect) {
    const int w = rect.right - rect.left, h = rect.bottom - rect.top;
    if (w != width_ || h != height_) {
        release_all();
        width_ = w, height_ = h;
    }
    Image* target = nullptr;
    for (const auto& image : lendable_)
        if (!image->pixels->lent.load(std::memory_order_acquire)) {
            target = image.get();
            break;
        }
    if (!target && lendable_.size() < max_lendable) {
        auto made = make_image(trap, true);
        if (!made) return rt::err(std::move(made).error());
        lendable_.push_back(std::move(made).value());
        target = lendable_.back().get();
    }
    if (!target) {
        if (!spare_) {
            auto made = make_image(trap, false);
            if (!made) return rt::err(std::move(made).error());
            spare_ = std::move(made).value();
        }
        target = spare_.get();
    }

    Display* d = connection_.display();
    const Window root = DefaultRootWindow(d);
    trap.clear();
    const bool ok = target->attached
                        ? XShmGetImage(d, root, target->header, rect.left, rect.top, AllPlanes) == True
                        : XGetSubImage(d, root, rect.left, rect.top, static_cast<unsigned>(w),
                                       static_cast<unsigned>(h), AllPlanes, ZPixmap, target->header, 0,
                                       0) != nullptr;
    if (!ok || trap.failed() || connection_.lost())
        return rt::err(std::string(target->attached ? "XShmGetImage fehlgeschlagen" : "XGetImage fehlgeschlagen"));
    return target;
}

const std::uint8_t* ImagePool::row(const Image& image, int y) const {
    return reinterpret_cast<const std::uint8_t*>(image.header->data) +
           std::size_t(image.header->bytes_per_line) * static_cast<std::size_t>(y);
}

rt::SharedBytes ImagePool::picture(Image& image) {
    const std::size_t row_bytes = std::size_t(width_) * 4;
    const std::size_t bytes = row_bytes * static_cast<std::size_t>(height_);
    std::shared_ptr<Pixels> pixels = image.pixels;
    if (image.lendable && std::size_t(image.header->bytes_per_line) == row_bytes &&
        !pixels->lent.exchange(true, std::memory_order_relaxed)) {
        // The deleter runs when the last view is gone, on that thread; it only
        // marks the pixels free, and its copy of `pixels` keeps them mapped.
        std::shared_ptr<const void> owner(pixels->data, [pixels](const void*) {
            pixels->lent.store(false, std::memory_order_release);
        });
        return rt::SharedBytes(std::move(owner), reinterpret_cast<const std::uint8_t*>(pixels->data), bytes);
    }
    std::vector<std::uint8_t> out(bytes);
    for (int y = 0; y < height_; ++y) std::memcpy(out.data() + row_bytes * std::size_t(y), row(image, y), row_bytes);
    return rt::SharedBytes(std::move(out));
}

}  // namespace kestavon::remote::x11
