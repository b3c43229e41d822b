#pragma once
// The upscale jobs the page has running, seen from the shell: how far they are, for the window
// title and the desktop's launcher entry, and how each ended, for a notice. Fed with the bridge's
// calls, reports and replies; knows nothing of windows.
#include <QString>
#include <chrono>
#include <map>
#include <optional>

namespace velmora::app {

// All running jobs together.
struct JobProgress {
    int percent = 0;            // 0..99 while running, never falling
    bool batch = false;         // a batch is among them: `done` of `count` files
    std::size_t done = 0;
    std::size_t count = 0;
};

struct EndedJob {
    enum class Outcome { done, failed, cancelled };
    Outcome outcome = Outcome::done;
    bool batch = false;
    std::chrono::steady_clock::duration took{};
    QString input_name;         // single: the picture's file name
    int width = 0, height = 0;  // single: the result's size
    QString error;              // failed: why
    std::size_t total = 0, success = 0, failed = 0;  // batch; on cancel `success` counts the files finished
};

class JobBoard {
public:
    using Clock = std::chrono::steady_clock;

    // An upscale call went out (upscale_image or upscale_batch); other calls are not looked at.
    void called(int call_id, const QString& name, const QString& args_json, Clock::time_point now);
    // A job report as the bridge sends it to the page.
    void reported(const QString& event_json);
    // A call replied; how its job ended when it was one of ours.
    std::optional<EndedJob> replied(int call_id, bool ok, const QString& payload, Clock::time_point now);

    std::optional<JobProgress> progress() const;

private:
    struct Job {
        QString job_id;
        bool batch = false;
        QString input_name;
        std::size_t count = 0;
        std::size_t finished = 0;   // batch files finished
        double fraction = 0;        // the whole job, 0..1
        Clock::time_point started;
    };
    std::map<int, Job> jobs_;  // by call id
    // The highest percentage given out while these jobs run: a job ending among several lowers the
    // mean, which the title must not show.
    mutable int shown_percent_ = 0;
};

// The window title: "37 % · Velmora Upscaler", with "3 / 10 · " after the percentage in a batch;
// the plain title when nothing runs.
QString window_title_for(const std::optional<JobProgress>& progress);

// The notice's heading and line for a job that ended.
struct NoticeText {
    QString summary;
    QString body;
};
NoticeText notice_text(const EndedJob& job);

}  // namespace velmora::app
