/*
 * Feeds the bridge's signals into the job board and shows the board's state in the window title
 * and launcher. The bridge emits called before it dispatches the command, so a job is on the board
 * before its first report or reply.
 */
#include "app/desktop_session.h"

#include <QWidget>

#include "app/bridge.h"
#include "app/desktop_notice.h"

namespace velmora::app {

DesktopSession::DesktopSession(QWidget* window, Bridge* bridge)
    : QObject(window), window_(window), launcher_(window), notice_(new DesktopNotice(window)) {
    connect(bridge, &Bridge::called, this, [this](int id, const QString& name, const QString& args) {
        board_.called(id, name, args, JobBoard::Clock::now());
        show_progress();
    });
    connect(bridge, &Bridge::progressed, this, [this](const QString& json) {
        board_.reported(json);
        show_progress();
    });
    connect(bridge, &Bridge::replied, this, [this](int id, bool ok, const QString& payload) {
        const auto ended = board_.replied(id, ok, payload, JobBoard::Clock::now());
        // Replies to calls that are not tracked as jobs end here.
        if (!ended) return;
        // The board has already dropped the job, so this shows the remaining ones or clears the
        // display.
        show_progress();
        if (ended->took >= notice_after && !window_->isActiveWindow()) {
            const NoticeText text = notice_text(*ended);
            notice_->send(text.summary, text.body);
        }
    });
}

DesktopSession::~DesktopSession() { launcher_.clear(); }

void DesktopSession::show_progress() {
    const auto progress = board_.progress();
    window_->setWindowTitle(window_title_for(progress));
    if (progress) {
        launcher_.show_progress(progress->percent);
    } else {
        launcher_.clear();
    }
}

}  // namespace velmora::app
