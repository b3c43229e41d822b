/*
 * Builds a content-security policy from a page's own HTML and puts it into that page. The inline
 * scripts are found by plain text search and hashed, their hashes replace the placeholder in the
 * policy template, and the finished policy is inserted as a meta element. No state is kept between
 * calls, so a script changed afterwards no longer matches its hash.
 */
#include "app/page_policy.h"

#include <QCryptographicHash>

#include "app/content_policy.h"

namespace velmora::app {
namespace {

// Index of the first `tag` (like "<head") opening an element, case-insensitively, from `from`.
qsizetype find_tag(const QByteArray& html, QByteArrayView tag, qsizetype from = 0) {
    // Lowercasing keeps the length, so an index found here also holds in html. `tag` itself must
    // be given in lower case.
    const QByteArray lower = html.toLower();
    for (qsizetype at = lower.indexOf(tag, from); at >= 0; at = lower.indexOf(tag, at + 1)) {
        const qsizetype after = at + tag.size();
        if (after >= html.size()) return -1;
        const char c = html[after];
        // The next character must end the name: "<head" is found in "<head>" but not in
        // "<header>".
        if (c == '>' || c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '/') return at;
    }
    return -1;
}

// Hash sources for every <script> without a src attribute.
QByteArray inline_script_sources(const QByteArray& html) {
    QByteArray sources;
    const QByteArray lower = html.toLower();
    for (qsizetype at = find_tag(html, "<script"); at >= 0; at = find_tag(html, "<script", at + 1)) {
        const qsizetype open_end = html.indexOf('>', at);
        if (open_end < 0) break;
        const qsizetype close = lower.indexOf("</script", open_end);
        if (close < 0) break;
        const QByteArray open_tag = lower.mid(at, open_end - at);
        if (!open_tag.contains(" src") && !open_tag.contains("\tsrc") && !open_tag.contains("\nsrc")) {
            // Taken from html, not from the lowercased copy: the browser hashes the exact text
            // between the tags, white space included.
            const QByteArray text = html.mid(open_end + 1, close - open_end - 1);
            if (!sources.isEmpty()) sources += ' ';
            sources += "'sha256-" + QCryptographicHash::hash(text, QCryptographicHash::Sha256).toBase64() + "'";
        }
        // Going on from the closing tag keeps a "<script" inside the script's own text from
        // counting as another element.
        at = close;
    }
    return sources;
}

}  // namespace

QByteArray security_policy(const QByteArray& html) {
    // Scripts only by hash: the page's own origin also serves local files, which must never run.
    const QByteArray hashes = inline_script_sources(html);
    return QByteArray(content_policy_template).replace("{inline-script-hashes}", hashes.isEmpty() ? "'none'" : hashes);
}

QByteArray with_security_policy(const QByteArray& html) {
    const QByteArray meta = "<meta http-equiv=\"Content-Security-Policy\" content=\"" + security_policy(html) + "\">";
    QByteArray out = html;
    const qsizetype head = find_tag(html, "<head");
    if (head >= 0) {
        const qsizetype head_end = html.indexOf('>', head);
        if (head_end >= 0) return out.insert(head_end + 1, meta);
    }
    const qsizetype root = find_tag(html, "<html");
    const qsizetype root_end = root >= 0 ? html.indexOf('>', root) : -1;
    // For a page starting with "<html>", root_end is 5 and the new head goes in at 6; without that
    // tag it goes in at 0.
    return out.insert(root_end >= 0 ? root_end + 1 : 0, "<head>" + meta + "</head>");
}

}  // namespace velmora::app
