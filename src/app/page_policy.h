#pragma once
// The page's content-security policy, placed into the page as it is served: Qt's scheme
// handlers cannot send response headers, so the policy travels as the first element of <head>.
#include <QByteArray>

namespace velmora::app {

// The policy of ui/content_policy.txt, admitting scripts only by the SHA-256 of the text of each
// inline script of `html` ('none' when it has none).
QByteArray security_policy(const QByteArray& html);

// `html` with the policy as a <meta http-equiv> element right after its <head> tag (or, without
// one, in a <head> of its own at the start).
QByteArray with_security_policy(const QByteArray& html);

}  // namespace velmora::app
