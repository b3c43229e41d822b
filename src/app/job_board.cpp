/*
 * Tracks the page's upscale calls from start to reply and derives the overall progress, the window
 * title and the closing notice from them. called() enters a job under its call id, reported()
 * finds jobs by the job id inside the event, and replied() removes the job and returns its
 * outcome. progress() combines the jobs still running. The caller passes the times in, so nothing
 * here reads a clock.
 */
#include "app/job_board.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <algorithm>
#include <cmath>

#include "app/app_description.h"
#include "app/qt_path.h"

namespace velmora::app {
namespace {

// The page's answer text of a job stopped by cancel_job.
constexpr const char* kCancelled = "Abgebrochen";

// Text that is not a JSON object gives an empty object, whose fields then read as empty strings,
// zeros or false.
QJsonObject object_of(const QString& json) {
    return QJsonDocument::fromJson(QByteArray::fromStdString(utf8_from_qstring(json))).object();
}

QString file_name_of(const QString& path) {
    // Without a separator both searches give -1, so the cut starts at 0 and the whole text is
    // kept.
    const qsizetype cut = std::max(path.lastIndexOf(u'/'), path.lastIndexOf(u'\\'));
    return path.mid(cut + 1);
}

// A request comes as an object or in array form (its fields in order).
QJsonValue request_field(const QJsonValue& request, const QString& key, int position) {
    return request.isArray() ? request.toArray().at(position) : request.toObject().value(key);
}

}  // namespace

void JobBoard::called(int call_id, const QString& name, const QString& args_json, Clock::time_point now) {
    const bool batch = name == QStringLiteral("upscale_batch");
    if (!batch && name != QStringLiteral("upscale_image")) return;
    const QJsonObject args = object_of(args_json);
    const QJsonValue request = args.value(QStringLiteral("request"));
    Job job;
    job.job_id = args.value(QStringLiteral("job_id")).toString();
    job.batch = batch;
    job.started = now;
    if (batch) {
        job.count = static_cast<std::size_t>(request_field(request, QStringLiteral("input_paths"), 0).toArray().size());
    } else {
        job.input_name = file_name_of(request_field(request, QStringLiteral("input_path"), 0).toString());
    }
    // progress() only raises the shown percentage, so it has to restart here, when the first job
    // enters an empty board.
    if (jobs_.empty()) shown_percent_ = 0;
    jobs_[call_id] = job;
}

void JobBoard::reported(const QString& event_json) {
    const QJsonObject event = object_of(event_json);
    const QString id = event.value(QStringLiteral("job_id")).toString();
    // A job without an id holds an empty string too and would otherwise match an event that names
    // none.
    if (id.isEmpty()) return;
    for (auto& [call_id, job] : jobs_) {
        if (job.job_id != id) continue;
        if (!job.batch) {
            job.fraction = std::max(job.fraction, std::clamp(event.value(QStringLiteral("fraction")).toDouble(), 0.0, 1.0));
        } else if (job.count > 0) {
            const auto index = static_cast<std::size_t>(std::max(0, event.value(QStringLiteral("index")).toInt()));
            if (event.contains(QStringLiteral("result"))) {
                // Counts finished files and ignores the index: the third result of 4 gives 3 / 4 =
                // 0.75, whichever file it was.
                job.finished = std::min(job.count, job.finished + 1);
                job.fraction = std::max(job.fraction, static_cast<double>(job.finished) / job.count);
            } else {
                const double file = std::clamp(event.value(QStringLiteral("fraction")).toDouble(), 0.0, 1.0);
                // Index 2 of 4 files at half gives (2 + 0.5) / 4 = 0.625. The index is capped at
                // the last file, so the fraction stays within 1, and max() keeps it from falling
                // when a report lags behind.
                job.fraction = std::max(job.fraction, (std::min(index, job.count - 1) + file) / job.count);
            }
        }
    }
}

std::optional<EndedJob> JobBoard::replied(int call_id, bool ok, const QString& payload, Clock::time_point now) {
    const auto found = jobs_.find(call_id);
    if (found == jobs_.end()) return std::nullopt;
    // Copied, because erase() destroys the entry.
    const Job job = found->second;
    jobs_.erase(found);
    EndedJob ended;
    ended.batch = job.batch;
    ended.took = now - job.started;
    ended.input_name = job.input_name;
    ended.total = job.count;
    if (!ok) {
        // Cancellation arrives as an error reply and is told apart by its exact text alone.
        ended.outcome = payload == qstring_from_utf8(kCancelled) ? EndedJob::Outcome::cancelled : EndedJob::Outcome::failed;
        ended.error = payload;
        // The payload is only an error text here, so the count comes from the reports.
        ended.success = job.finished;
        return ended;
    }
    const QJsonObject reply = object_of(payload);
    if (job.batch) {
        ended.total = static_cast<std::size_t>(reply.value(QStringLiteral("total")).toInteger());
        ended.success = static_cast<std::size_t>(reply.value(QStringLiteral("success")).toInteger());
        ended.failed = static_cast<std::size_t>(reply.value(QStringLiteral("failed")).toInteger());
        return ended;
    }
    // A call can be answered normally and still carry a failed run in its reply.
    if (!reply.value(QStringLiteral("success")).toBool()) {
        ended.outcome = EndedJob::Outcome::failed;
        ended.error = reply.value(QStringLiteral("error")).toString();
    }
    ended.width = reply.value(QStringLiteral("width")).toInt();
    ended.height = reply.value(QStringLiteral("height")).toInt();
    return ended;
}

std::optional<JobProgress> JobBoard::progress() const {
    if (jobs_.empty()) return std::nullopt;
    JobProgress progress;
    double sum = 0;
    for (const auto& [call_id, job] : jobs_) {
        sum += job.fraction;
        if (job.batch) {
            progress.batch = true;
            progress.done += job.finished;
            progress.count += job.count;
        }
    }
    // Floored, so 100 % is never shown before the end; several jobs show their mean.
    const int percent = std::clamp(static_cast<int>(std::floor(sum / jobs_.size() * 100.0)), 0, 99);
    // A new job lowers the mean: one at 60 % joined by one at 0 gives 30 %, yet 60 stays shown
    // until the mean passes it.
    shown_percent_ = std::max(shown_percent_, percent);
    progress.percent = shown_percent_;
    return progress;
}

QString window_title_for(const std::optional<JobProgress>& progress) {
    const QString title = qstring_from_utf8(window_title);
    if (!progress) return title;
    QString text = QString::number(progress->percent) + QStringLiteral(" % · ");
    // Percent 42 with 3 of 8 files done puts "42 % · 3 / 8 · " before the title.
    if (progress->batch) text += QStringLiteral("%1 / %2 · ").arg(progress->done).arg(progress->count);
    return text + title;
}

NoticeText notice_text(const EndedJob& job) {
    using Outcome = EndedJob::Outcome;
    if (job.batch) {
        switch (job.outcome) {
            case Outcome::done: {
                QString body = QStringLiteral("✓ %1 / %2").arg(job.success).arg(job.total);
                if (job.failed > 0) body += QStringLiteral(" · %1 fehlgeschlagen").arg(job.failed);
                return {QStringLiteral("Batch fertig"), body};
            }
            case Outcome::failed: return {QStringLiteral("Batch fehlgeschlagen"), job.error};
            case Outcome::cancelled:
                return {QStringLiteral("Batch abgebrochen"), QStringLiteral("%1 / %2").arg(job.success).arg(job.total)};
        }
    }
    switch (job.outcome) {
        case Outcome::done:
            return {QStringLiteral("Upscaling fertig"),
                    QStringLiteral("%1 → %2 × %3").arg(job.input_name).arg(job.width).arg(job.height)};
        case Outcome::failed: return {QStringLiteral("Upscaling fehlgeschlagen"), job.input_name + QStringLiteral(": ") + job.error};
        case Outcome::cancelled: return {QStringLiteral("Upscaling abgebrochen"), job.input_name};
    }
    return {};
}

}  // namespace velmora::app
