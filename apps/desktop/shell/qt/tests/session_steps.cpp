/*
 * Takes two running program instances from their main pages to an open session by acting on the
 * pages' buttons and fields. The target's registered ID is typed into the other side's connect
 * field, the request is granted on the target, and the page of the new session window is returned.
 * Both button presses go through a helper that waits for the button to stop moving.
 */
#include "session_steps.h"

#include "qt_harness.h"

namespace kestavon::desktop::qt::testkit {

namespace {

// aria-disabled counts by its presence, so even aria-disabled="false" keeps a button from
// matching.
QString enabled_button(const QString& label) {
    return QString("[...document.querySelectorAll('button')].some(b => b.innerText.trim() === '%1'"
                   " && !b.disabled && !b.hasAttribute('aria-disabled'))")
        .arg(label);
}

}  // namespace

bool click_when_still(DevToolsPage& page, const QString& label, std::chrono::milliseconds limit) {
    // By its text, else by its label (icon buttons have no text).
    const QString by_label = QString("button[aria-label=\"%1\"]").arg(label);
    // Yields '' without a match, else a value such as 'text 10,20,80,32'; the prefix later picks
    // the way to click.
    const QString where = QString(
        "(() => { const all = [...document.querySelectorAll('button')];"
        " const b = all.find(b => b.innerText.trim() === '%1'); const l = document.querySelector('%2');"
        " const e = b ?? l; if (!e) return ''; const r = e.getBoundingClientRect();"
        " return (b ? 'text ' : 'label ') + [r.left, r.top, r.width, r.height].join(); })()")
                              .arg(label, by_label);
    QString last;
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        const auto now = page.evaluate(where);
        const QString at = now ? now->toString() : QString();
        // Needs two equal readings in a row, about 150 ms apart; a failed or empty reading clears
        // last, so the comparison starts over.
        if (!at.isEmpty() && at == last) return at.startsWith("text") ? page.click_button(label) : page.click(by_label);
        last = at;
        wait_until([] { return false; }, std::chrono::milliseconds(150));
    }
    return false;
}

// limit applies to each wait that takes it, so the whole call can last several times as long. why
// must not be null and is written only on failure.
std::unique_ptr<DevToolsPage> connect_with_approval(ProgramInstance& from, ProgramInstance& to, std::string* why,
                                                    std::chrono::milliseconds limit) {
    DevToolsPage* a = from.main_page();
    DevToolsPage* b = to.main_page();
    auto fail = [&](const std::string& what) -> std::unique_ptr<DevToolsPage> {
        *why = what + "\n--- " + from.name() + " page:\n" + (a ? a->text().toStdString() : "") + "\n--- " +
               to.name() + " page:\n" + (b ? b->text().toStdString() : "") + "\n" + from.output() + to.output();
        return nullptr;
    };
    if (!a || !b) return fail("a main window did not load");
    const QString id = to.registered_id(limit);
    if (id.size() != 9) return fail(to.name() + " shows no device ID");
    if (from.registered_id(limit).isEmpty()) return fail(from.name() + " is not registered");
    if (!a->type_text("input[placeholder=\"123 456 789\"]", id))
        return fail("no ID field: " + a->last_error().toStdString());
    // click_when_still checks position only, so the enabled state is awaited first.
    if (!a->wait_for(enabled_button("Verbinden"), std::chrono::seconds(5)) || !click_when_still(*a, "Verbinden"))
        return fail("the connect button stayed disabled");
    // The dialog's grant buttons arm a moment after it shows.
    if (!b->wait_for(enabled_button("Fernsteuerung erlauben"), limit) || !click_when_still(*b, "Fernsteuerung erlauben"))
        return fail(to.name() + " was not asked");
    auto session = from.session_page(limit);
    if (!session) return fail("no session window opened on " + from.name());
    return session;
}

}  // namespace kestavon::desktop::qt::testkit
