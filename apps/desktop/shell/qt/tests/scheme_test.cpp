// The asset scheme as the page sees it: documents with their policy, MIME
// types, the index fallback, and what the policy blocks.
#include <QtCore/QJsonArray>
#include <QtCore/QJsonObject>

#include "shell/qt/tests/qt_harness.h"

namespace kestavon::desktop::qt::testkit {
namespace {

// XHR, since fetch() of a custom scheme is refused in this engine.
QString xhr(const QString& path) {
    // The promise resolves for any answer that arrives, error statuses included, so callers check
    // the status themselves; only a failed transfer rejects. The path lands inside single quotes
    // in the script, so it must not hold one.
    return QStringLiteral(
               "new Promise((resolve, reject) => { const x = new XMLHttpRequest(); x.open('GET', '%1');"
               "x.onload = () => resolve({status: x.status, type: x.getResponseHeader('Content-Type'), text: x.responseText});"
               "x.onerror = () => reject('xhr failed'); x.send(); })")
        .arg(path);
}

class SchemeTest : public ShellTest {};

TEST_F(SchemeTest, DocumentsCarryThePolicyFirstAndEveryPathFindsAnAsset) {
    start_shell();
    ShellWindow& w = main_window();
    auto index = await_js(w, xhr("/index.html"));
    ASSERT_TRUE(index["ok"].toBool()) << index["v"].toString().toStdString();
    QString doc = index["v"]["text"].toString();
    EXPECT_EQ(index["v"]["type"].toString(), "text/html");
    // The policy comes before the theme script, and allows the frame channel.
    int meta = doc.indexOf("<meta http-equiv=\"Content-Security-Policy\"");
    // indexOf gives -1 when the text is missing, and -1 would pass the less-than check below, so
    // the element's presence is asserted first.
    ASSERT_GE(meta, 0);
    EXPECT_LT(meta, doc.indexOf("<script>"));
    EXPECT_LT(doc.indexOf("<meta charset"), meta);
    EXPECT_TRUE(doc.contains("connect-src 'self' ws://127.0.0.1:*"));
    // 'wasm-unsafe-eval' admits WebAssembly compilation but not eval() of strings. Only the prefix
    // of the hash is matched, so the test still holds when the theme script and its digest change.
    EXPECT_TRUE(doc.contains("script-src 'self' 'wasm-unsafe-eval' 'sha256-"));

    struct Case {
        const char* path;
        const char* type;
        bool is_document;
    } cases[] = {
        {"/", "text/html", true},
        {"/index.html?session=5", "text/html", true},
        {"/no/such/page", "text/html", true},
        {"/assets/probe-4e5f6a7b.css", "text/css", false},
        {"/assets/probe-0a1b2c3d.js", "text/javascript", false},
        {"/assets/qwebchannel.js", "text/javascript", false},
        {"/favicon.svg", "image/svg+xml", false},
    };
    for (const auto& c : cases) {
        auto r = await_js(w, xhr(c.path));
        ASSERT_TRUE(r["ok"].toBool()) << c.path;
        EXPECT_EQ(r["v"]["status"].toInt(), 200) << c.path;
        EXPECT_EQ(r["v"]["type"].toString(), c.type) << c.path;
        // Document paths must give the same text as /index.html did above: the query changes
        // nothing, and /no/such/page gets the index with status 200 rather than a 404.
        if (c.is_document) EXPECT_EQ(r["v"]["text"].toString(), doc) << c.path;
        else EXPECT_FALSE(r["v"]["text"].toString().contains("Content-Security-Policy")) << c.path;
    }
}

TEST_F(SchemeTest, TheEmptyDocumentIsServedWhateverTheFrontendHoldsAndMayRunNothing) {
    start_shell();
    ShellWindow& w = main_window();
    auto blank = await_js(w, xhr("/.blank"));
    ASSERT_TRUE(blank["ok"].toBool()) << blank["v"].toString().toStdString();
    EXPECT_EQ(blank["v"]["status"].toInt(), 200);
    EXPECT_EQ(blank["v"]["type"].toString(), "text/html");
    const QString doc = blank["v"]["text"].toString();
    // default-src is the fallback for script-src and the other fetch directives, so 'none' refuses
    // scripts without naming them.
    EXPECT_TRUE(doc.contains("content=\"default-src 'none'\"")) << doc.toStdString();
    EXPECT_FALSE(doc.contains("<script")) << doc.toStdString();
    // Only that path: its neighbours are the frontend's, down to the index fallback.
    auto index = await_js(w, xhr("/index.html"));
    // Each path extends /.blank by a slash, a suffix or a few letters; a handler matching by
    // prefix would serve the empty document here and fail the comparison with the index.
    for (const char* path : {"/.blank/", "/.blank.html", "/.blanker"}) {
        auto r = await_js(w, xhr(path));
        ASSERT_TRUE(r["ok"].toBool()) << path;
        EXPECT_EQ(r["v"]["text"].toString(), index["v"]["text"].toString()) << path;
    }
}

TEST_F(SchemeTest, HashedThemeScriptRunsAndNothingElseInlineDoes) {
    start_shell();
    ShellWindow& w = main_window();
    EXPECT_EQ(js(w, "document.documentElement.dataset.theme").toString(), "dark");
    EXPECT_EQ(js(w, "document.documentElement.dataset.mode").toString(), "main");
    // An inline script added at run time has no hash in the policy.
    js(w, "(() => { const s = document.createElement('script'); s.textContent = 'window.__injected = 1';"
          " document.head.appendChild(s); return 0; })()");
    // The violation is reported asynchronously, so this polls; once it is there, the script has
    // been refused and the undefined check below cannot pass merely by running too early.
    EXPECT_TRUE(wait_js(w, "probe.violations.includes('script-src-elem')"));
    EXPECT_TRUE(js(w, "window.__injected === undefined").toBool());
    // eval and inline handlers are refused as well.
    EXPECT_EQ(js(w, "(() => { try { eval('1'); return 'ran'; } catch (e) { return e.name; } })()").toString(),
              "EvalError");
    // click() runs handlers before it returns, so a permitted onclick would have set
    // window.__clicked by the next check and no wait is needed.
    js(w, "(() => { const d = document.createElement('div'); d.setAttribute('onclick', 'window.__clicked = 1');"
          " document.body.appendChild(d); d.click(); return 0; })()");
    EXPECT_TRUE(js(w, "window.__clicked === undefined").toBool());
}

TEST_F(SchemeTest, ThemeScriptFollowsTheStoredChoiceAcrossReloads) {
    start_shell();
    ShellWindow& w = main_window();
    struct Case {
        const char* stored;  // null: removed
        QJsonValue theme;
    } cases[] = {{"light", "light"}, {"system", QJsonValue()}, {"neon", "dark"}, {nullptr, "dark"}};
    // The rows share one page's storage, so each replaces what the row before left. "system"
    // yields no attribute, while the unknown "neon" and a missing entry both yield dark.
    for (const auto& c : cases) {
        if (c.stored) js(w, QStringLiteral("localStorage.setItem('kestavon.theme', '%1')").arg(c.stored));
        else js(w, "localStorage.removeItem('kestavon.theme')");
        ASSERT_TRUE(reload(w));
        // getAttribute gives null for an absent attribute, which equals the null QJsonValue of the
        // "system" row; dataset.theme would give undefined instead.
        EXPECT_EQ(js(w, "document.documentElement.getAttribute('data-theme')"), c.theme)
            << (c.stored ? c.stored : "(none)");
    }
}

}  // namespace
}  // namespace kestavon::desktop::qt::testkit
