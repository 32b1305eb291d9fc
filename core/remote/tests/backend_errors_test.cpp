/*
 * Pins the exact German wording of the capture and input errors, so a change to a fixed text, an
 * umlaut or the place where an argument is inserted fails here.
 */
#include <gtest/gtest.h>

#include "remote/capture_error.h"
#include "remote/input_error.h"

namespace kestavon::remote {
namespace {

TEST(BackendErrors, Texts) {
    struct Case {
        std::string got, want;
    };
    // Some factories build their argument into the text: index 3 gives "Monitor 3 nicht
    // vorhanden", while failed, invalid and unavailable put the caller's detail behind a fixed
    // prefix and a colon.
    const Case cases[] = {
        {CaptureError::not_implemented("Wayland").message(),
         "Bildschirmaufnahme auf dieser Plattform noch nicht implementiert: Wayland"},
        {CaptureError::permission_denied().message(), "Berechtigung zur Bildschirmaufnahme fehlt"},
        {CaptureError::no_such_monitor(3).message(), "Monitor 3 nicht vorhanden"},
        {CaptureError::failed("Monitor ohne Fläche").message(),
         "Aufnahme fehlgeschlagen: Monitor ohne Fläche"},
        {InputError::not_implemented().message(),
         "Eingabe-Injektion auf dieser Plattform noch nicht implementiert"},
        {InputError::permission_denied().message(),
         "Berechtigung für Eingabe-Injektion fehlt (macOS: Bedienungshilfen)"},
        {InputError::invalid("leeres Ereignis").message(), "Eingabe ungültig: leeres Ereignis"},
        {InputError::unavailable("XTEST-Erweiterung fehlt").message(),
         "Eingabe-Injektion nicht verfügbar: XTEST-Erweiterung fehlt"},
    };
    // EXPECT carries on after a mismatch, so one run reports each wrong text.
    for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

}  // namespace
}  // namespace kestavon::remote
