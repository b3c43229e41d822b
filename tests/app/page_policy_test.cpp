#include "app/page_policy.h"

#include <QCryptographicHash>
#include <gtest/gtest.h>

namespace velmora::app {
namespace {

std::string hash_source(const QByteArray& text) {
    return "'sha256-" + QCryptographicHash::hash(text, QCryptographicHash::Sha256).toBase64().toStdString() + "'";
}

TEST(PagePolicy, AdmitsEachInlineScriptByTheHashOfItsExactText) {
    const QByteArray script = "\n  const a = '<b>';\n  console.log(a);\n";
    const QByteArray html = "<!DOCTYPE html><html><head><meta charset=\"UTF-8\"><script src=\"x.js\"></script></head>"
                            "<body><SCRIPT>" + script + "</SCRIPT></body></html>";
    EXPECT_EQ(security_policy(html).toStdString(),
              "default-src 'self'; img-src 'self' data: blob: velmora-asset:; style-src 'self' 'unsafe-inline'; "
              "script-src 'self' " + hash_source(script) + "; connect-src 'self'");
    EXPECT_EQ(security_policy("<html><head></head></html>").toStdString().find("sha256"), std::string::npos);
}

TEST(PagePolicy, PutsThePolicyFirstInHead) {
    struct Case {
        QByteArray html;
        std::string expected_prefix;
    };
    const std::string meta = "<meta http-equiv=\"Content-Security-Policy\" content=\"" +
                             security_policy("").toStdString() + "\">";
    const Case cases[] = {
        {"<!DOCTYPE html><html lang=\"de\"><head><meta charset=\"UTF-8\">", "<!DOCTYPE html><html lang=\"de\"><head>" + meta + "<meta charset"},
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
