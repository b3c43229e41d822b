/*
 * Checks the Content-Security-Policy built for a page and where it is put into the HTML. The first
 * test splits the policy into directives and compares the script hashes with ones computed here;
 * the second compares the start of the served page with the expected text.
 */
#include "app/page_policy.h"

#include <gtest/gtest.h>

#include <QCryptographicHash>

namespace velmora::app {
namespace {

// The hash covers the exact bytes between the tags, line breaks included, and the raw digest is
// what gets base64 encoded.
std::string hash_source(const QByteArray& text) {
    return "'sha256-" + QCryptographicHash::hash(text, QCryptographicHash::Sha256).toBase64().toStdString() + "'";
}

// The directive `name` of a policy, without its name: "" when absent.
std::string directive(const std::string& policy, const std::string& name) {
    for (std::size_t at = 0; at < policy.size();) {
        std::size_t end = policy.find(';', at);
        if (end == std::string::npos) end = policy.size();
        std::string part = policy.substr(at, end - at);
        part.erase(0, part.find_first_not_of(' '));
        // The space after the name makes the match exact: script-src does not match a directive
        // called script-src-elem.
        if (part.rfind(name + " ", 0) == 0) return part.substr(name.size() + 1);
        at = end + 1;
    }
    return "";
}

TEST(PagePolicy, AdmitsScriptsOnlyByTheHashOfEachInlineScript) {
    // The line breaks and the <b> inside the string must be hashed as they stand. The tag with a
    // src attribute adds no hash, and the upper-case SCRIPT counts like the lower-case one.
    const QByteArray script = "\n  const a = '<b>';\n  console.log(a);\n";
    const QByteArray second = "x()";
    const QByteArray html =
        "<!DOCTYPE html><html><head><meta charset=\"UTF-8\"><script src=\"x.js\"></script></head>"
        "<body><SCRIPT>" +
        script + "</SCRIPT><script>" + second + "</script></body></html>";
    const std::string policy = security_policy(html).toStdString();
    // Not 'self': the page's own origin also serves the files of the scope.
    EXPECT_EQ(directive(policy, "script-src"), hash_source(script) + " " + hash_source(second));
    EXPECT_EQ(directive(security_policy("<html><head></head></html>").toStdString(), "script-src"), "'none'");
    EXPECT_EQ(directive(policy, "default-src"), "'self'");
    EXPECT_EQ(directive(policy, "connect-src"), "'self'");
    EXPECT_EQ(directive(policy, "img-src"), "'self' data: blob: velmora-asset:");
}

TEST(PagePolicy, PutsThePolicyFirstInHead) {
    struct Case {
        QByteArray html;
        std::string expected_prefix;
    };
    // The policy of an empty page serves for every case, because none of them holds an inline
    // script that would add a hash.
    const std::string meta =
        "<meta http-equiv=\"Content-Security-Policy\" content=\"" + security_policy("").toStdString() + "\">";
    // The tag is found in either case and with attributes, header is not taken for head, and a
    // page without a head gets one right after html.
    const Case cases[] = {
        {"<!DOCTYPE html><html lang=\"de\"><head><meta charset=\"UTF-8\">",
         "<!DOCTYPE html><html lang=\"de\"><head>" + meta + "<meta charset"},
        {"<html><HEAD id=\"h\">\n<title>", "<html><HEAD id=\"h\">" + meta + "\n<title>"},
        {"<html><header></header><head>", "<html><header></header><head>" + meta},
        {"<!DOCTYPE html><html><body>", "<!DOCTYPE html><html><head>" + meta + "</head><body>"},
    };
    for (const auto& c : cases) {
        const std::string served = with_security_policy(c.html).toStdString();
        EXPECT_EQ(served.substr(0, c.expected_prefix.size()), c.expected_prefix) << served;
    }
}

}  // namespace
}  // namespace velmora::app
