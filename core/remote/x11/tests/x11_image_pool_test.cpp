#include "remote/x11/x11_image_pool.h"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "remote/x11/tests/x11_fixture.h"
#include "remote/x11/x11_screen_source.h"

namespace kestavon::remote {
namespace {

using testkit::X11Fixture;
using x11::ImagePool;

constexpr ScreenRect FULL{0, 0, 1920, 1080};

// True when every pixel of the packed picture has the colour (the unused
// fourth byte aside).
bool solid(const rt::SharedBytes& picture, std::uint32_t bgrx) {
    if (picture.size() != std::size_t{1920} * 1080 * 4) return false;
    for (std::size_t i = 0; i < picture.size(); i += 4) {
        std::uint32_t px = picture[i] | (picture[i + 1] << 8) | (picture[i + 2] << 16);
        if (px != bgrx) return false;
    }
    return true;
}

class X11ImagePool : public X11Fixture {
protected:
    void SetUp() override {
        X11Fixture::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        auto opened = x11::Connection::open(server_->display());
        ASSERT_TRUE(opened.ok()) << opened.error();
        connection_ = std::move(opened).value();
        pool_ = std::make_unique<ImagePool>(*connection_, true);
    }
    void TearDown() override {
        pool_.reset();
        connection_.reset();
    }

    // Draws the whole screen in one colour and takes a picture of it.
    rt::SharedBytes picture_of(std::uint32_t bgrx, ScreenRect rect = FULL) {
        client_->fill_root(0, 0, 1920, 1080, bgrx);
        x11::ErrorTrap trap(connection_->display());
        auto image = pool_->grab(trap, rect);
        EXPECT_TRUE(image.ok()) << image.error();
        if (!image) return {};
        return pool_->picture(*image.value());
    }

    std::unique_ptr<x11::Connection> connection_;
    std::unique_ptr<ImagePool> pool_;
};

TEST_F(X11ImagePool, HeldPicturesAreNeverGrabbedIntoAndThePoolStaysBounded) {
    ASSERT_TRUE(pool_->uses_shared_memory());
    // More pictures held at once than the pool lends: each keeps the colour it
    // was taken with while all the later grabs happen.
    std::vector<std::uint32_t> colours;
    std::vector<rt::SharedBytes> held;
    for (std::uint32_t k = 0; k < ImagePool::max_lendable + 3; ++k) {
        colours.push_back(0x101010u * (k + 1));
        held.push_back(picture_of(colours.back()));
        EXPECT_LE(pool_->size(), ImagePool::max_lendable + 1);
        EXPECT_EQ(pool_->lent(), std::min<std::size_t>(k + 1, ImagePool::max_lendable));
    }
    for (std::size_t k = 0; k < held.size(); ++k) {
        SCOPED_TRACE(k);
        EXPECT_TRUE(solid(held[k], colours[k]));
    }
    // The lent pictures view distinct memory; the ones beyond are copies.
    for (std::size_t a = 0; a < held.size(); ++a)
        for (std::size_t b = a + 1; b < held.size(); ++b) EXPECT_NE(held[a].data(), held[b].data());

    held.clear();
    EXPECT_EQ(pool_->lent(), 0u);
    // Freed images are taken again instead of new ones.
    const std::size_t size = pool_->size();
    for (int k = 0; k < 5; ++k) EXPECT_TRUE(solid(picture_of(0x00ff00), 0x00ff00));
    EXPECT_EQ(pool_->size(), size);
}

TEST_F(X11ImagePool, AReferenceAndTheNextPictureNeedTwoImages) {
    // What the capturer does: it keeps the last picture while it grabs the next.
    rt::SharedBytes last = picture_of(0x000001);
    for (std::uint32_t k = 2; k < 12; ++k) {
        rt::SharedBytes next = picture_of(k);
        EXPECT_TRUE(solid(last, k - 1));
        EXPECT_TRUE(solid(next, k));
        EXPECT_NE(next.data(), last.data());
        last = next;
    }
    EXPECT_EQ(pool_->size(), 2u);
    EXPECT_EQ(pool_->lent(), 1u);
}

TEST_F(X11ImagePool, AViewDroppedOnAnotherThreadFreesItsImage) {
    rt::SharedBytes picture = picture_of(0x334455);
    rt::SharedBytes copy = picture;  // views share one lending
    EXPECT_EQ(pool_->lent(), 1u);
    std::thread([p = std::move(picture)]() mutable { p = {}; }).join();
    EXPECT_EQ(pool_->lent(), 1u);
    EXPECT_TRUE(solid(copy, 0x334455));
    std::thread([p = std::move(copy)]() mutable { p = {}; }).join();
    EXPECT_EQ(pool_->lent(), 0u);
    picture_of(0x000000);
    EXPECT_EQ(pool_->size(), 1u);
}

TEST_F(X11ImagePool, ASecondPictureOfTheSameGrabIsACopy) {
    client_->fill_root(0, 0, 1920, 1080, 0x445566);
    x11::ErrorTrap trap(connection_->display());
    auto image = pool_->grab(trap, FULL);
    ASSERT_TRUE(image.ok()) << image.error();
    rt::SharedBytes view = pool_->picture(*image.value());
    rt::SharedBytes copy = pool_->picture(*image.value());
    EXPECT_NE(copy.data(), view.data());
    EXPECT_EQ(copy, view);
    // Dropping the view frees the image although the copy lives on.
    view = {};
    EXPECT_EQ(pool_->lent(), 0u);
    EXPECT_TRUE(solid(copy, 0x445566));
}

TEST_F(X11ImagePool, AnotherSizeReleasesTheImagesButNotThePicturesHeld) {
    rt::SharedBytes full = picture_of(0x0000ff);
    rt::SharedBytes part = picture_of(0x00ff00, {100, 100, 740, 580});
    EXPECT_EQ(pool_->size(), 1u);
    EXPECT_EQ(part.size(), std::size_t{640} * 480 * 4);
    EXPECT_TRUE(solid(full, 0x0000ff));
}

TEST_F(X11ImagePool, PicturesOutliveThePoolAndTheConnection) {
    rt::SharedBytes picture = picture_of(0xabcdef);
    pool_.reset();
    connection_.reset();
    EXPECT_TRUE(solid(picture, 0xabcdef));
}

TEST_F(X11ImagePool, FramesOutliveTheCapturer) {
    // The whole path: a frame the session still holds when the capturer (its
    // source, pool and connection) is gone keeps its pixels.
    client_->fill_root(0, 0, 1920, 1080, 0x123456);
    auto opened = backend().open_capturer();
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    auto frame = run(opened.value()->next_frame());
    ASSERT_TRUE(frame.ok()) << frame.error().message();
    opened.value().reset();
    EXPECT_TRUE(solid(frame->data, 0x123456));
}

TEST_F(X11ImagePool, SourceKeepsDeliveredPicturesIntactWhileItComparesAgainstThem) {
    // The source grabs the next picture while the caller's reference (and more
    // pictures) are held; none of them may change, and the source stays within
    // the pool's bound.
    pool_.reset();
    auto created = x11::X11ScreenSource::create(std::move(connection_));
    ASSERT_TRUE(created.ok()) << created.error();
    auto& source = *created.value();
    std::vector<Grab> held;
    GrabRequest request;
    request.rect = FULL;
    for (std::uint32_t k = 1; k <= 6; ++k) {
        client_->fill_root(0, 0, 1920, 1080, 0x010203u * k);
        auto g = source.grab(request);
        ASSERT_TRUE(g.ok()) << g.error();
        ASSERT_FALSE(g->identical);
        held.push_back(std::move(g).value());
        request.has_reference = true;
        request.reference = held.back().bytes;
        request.reference_generation = held.back().generation;
        EXPECT_LE(source.images_held(), ImagePool::max_lendable + 1);
    }
    // Nothing drawn: the reference is recognised, by the change hint and by
    // looking (forced), and no held picture changed meanwhile.
    request.force = false;
    EXPECT_TRUE(source.grab(request)->identical);
    request.force = true;
    EXPECT_TRUE(source.grab(request)->identical);
    for (std::uint32_t k = 1; k <= 6; ++k) {
        SCOPED_TRACE(k);
        EXPECT_TRUE(solid(held[k - 1].bytes, 0x010203u * k));
    }
}

}  // namespace
}  // namespace kestavon::remote
