// The shell's desktop parts without a window: what the title and launcher entry show of running
// jobs, what a notice says at their end, where dialogs open, and what a paste takes.
#include <gtest/gtest.h>

#include <QBuffer>
#include <QDir>
#include <QFileInfo>
#include <QFile>
#include <QImage>
#include <QMimeData>
#include <QUrl>

#include "app/clipboard_paste.h"
#include "app/dialog_folders.h"
#include "app/job_board.h"
#include "support/standin_setup.h"
#include "support/test_support.h"

namespace velmora::app {
namespace {

using namespace std::chrono_literals;
using Clock = JobBoard::Clock;

// JobBoard is handed the time with each call and reply, so no test has to wait: this fixed start
// and a later t0 + 12s give an exact duration.
const Clock::time_point t0{};

// The notice tests expect cat.png, the last part of input_path, so the temporary name in
// output_path must not reach the user.
QString single_call(const char* job_id) {
    return QStringLiteral(R"({"request":{"input_path":"/p/cat.png","output_path":"/h/.vm_upscaler_tmp_1.png"},"job_id":"%1"})")
        .arg(job_id);
}
// Each path is quoted here and the list joined with commas, so that %1 becomes the inside of a
// JSON array: a count of 3 gives "/p/0.png","/p/1.png","/p/2.png". Both markers are filled in one
// pass, so nothing inside a path is taken for a marker.
QString batch_call(const char* job_id, int count) {
    QStringList paths;
    for (int i = 0; i < count; ++i) paths << QStringLiteral("\"/p/%1.png\"").arg(i);
    return QStringLiteral(R"({"request":{"input_paths":[%1],"output_dir":"/o"},"job_id":"%2"})")
        .arg(paths.join(','), job_id);
}
// done and total stay at 1 of 2 whatever the fraction is. A title of 37 % for 0.3745 therefore
// shows that the percentage comes from fraction and not from done / total.
QString report(const char* job_id, double fraction) {
    return QStringLiteral(R"({"job_id":"%1","stage":"upscale","done":1,"total":2,"fraction":%2})").arg(job_id).arg(fraction);
}
// The fraction is that of the one file at index, which counts from 0; the share of the whole batch
// is left to the board to work out.
QString batch_report(const char* job_id, int index, int count, double fraction) {
    return QStringLiteral(R"({"job_id":"%1","stage":"upscale","done":1,"total":2,"fraction":%2,"index":%3,"count":%4})")
        .arg(job_id).arg(fraction).arg(index).arg(count);
}
// Carries a result in place of a fraction; this is what moves the count of finished files on.
QString file_done(const char* job_id, int index, int count) {
    return QStringLiteral(R"({"job_id":"%1","index":%2,"count":%3,"result":{"success":true}})")
        .arg(job_id).arg(index).arg(count);
}

TEST(JobBoard, TitleFollowsTheJobsAndReturnsToThePlainTitle) {
    // One input to the board and the title due right after it. Events name their job inside the
    // text, so their call_id of 0 is unused, and ok matters to replies alone.
    struct Step {
        enum { call, event, reply } what;
        int call_id;
        QString text;  // call arguments, event, or reply payload
        bool ok;
        QString title;  // after the step
    };
    const QString plain = QStringLiteral("Velmora Upscaler");
    // Percentages are cut, not rounded. In the batch of 4, half of the first file is 0.5 / 4 =
    // 12.5 %, shown as 12, and one finished file plus half of the next is 1.5 / 4 = 37.5 %, shown
    // as 37. With two jobs the title holds the 80 % reached by the first while the second is still
    // at 0, and moves again at 90.
    const struct Case {
        const char* what;
        std::vector<Step> steps;
    } cases[] = {
        {"single run to its end",
         {{Step::call, 1, single_call("a"), true, QStringLiteral("0 % · Velmora Upscaler")},
          {Step::event, 0, report("a", 0.3745), true, QStringLiteral("37 % · Velmora Upscaler")},
          // 99.99 % is not done yet.
          {Step::event, 0, report("a", 0.9999), true, QStringLiteral("99 % · Velmora Upscaler")},
          {Step::reply, 1, R"({"success":true,"width":8,"height":8})", true, plain}}},
        {"a report of another job or a falling fraction changes nothing",
         {{Step::call, 1, single_call("a"), true, QStringLiteral("0 % · Velmora Upscaler")},
          {Step::event, 0, report("a", 0.5), true, QStringLiteral("50 % · Velmora Upscaler")},
          {Step::event, 0, report("b", 0.9), true, QStringLiteral("50 % · Velmora Upscaler")},
          {Step::event, 0, report("a", 0.2), true, QStringLiteral("50 % · Velmora Upscaler")},
          {Step::reply, 1, "Abgebrochen", false, plain}}},
        {"batch: files finished and the percentage of the whole",
         {{Step::call, 4, batch_call("b", 4), true, QStringLiteral("0 % · 0 / 4 · Velmora Upscaler")},
          {Step::event, 0, batch_report("b", 0, 4, 0.5), true, QStringLiteral("12 % · 0 / 4 · Velmora Upscaler")},
          {Step::event, 0, file_done("b", 0, 4), true, QStringLiteral("25 % · 1 / 4 · Velmora Upscaler")},
          // The next file starts its fraction again at 0.
          {Step::event, 0, batch_report("b", 1, 4, 0.0), true, QStringLiteral("25 % · 1 / 4 · Velmora Upscaler")},
          {Step::event, 0, batch_report("b", 1, 4, 0.5), true, QStringLiteral("37 % · 1 / 4 · Velmora Upscaler")},
          {Step::reply, 4, "Abgebrochen", false, plain}}},
        {"other calls are not jobs",
         {{Step::call, 1, R"({"filename":"x.png"})", true, plain}, {Step::reply, 1, "null", true, plain}}},
        {"two jobs: the title stays until the last one ends, never falling",
         {{Step::call, 1, single_call("a"), true, QStringLiteral("0 % · Velmora Upscaler")},
          {Step::event, 0, report("a", 0.8), true, QStringLiteral("80 % · Velmora Upscaler")},
          {Step::call, 2, single_call("b"), true, QStringLiteral("80 % · Velmora Upscaler")},
          {Step::reply, 1, R"({"success":true})", true, QStringLiteral("80 % · Velmora Upscaler")},
          {Step::event, 0, report("b", 0.9), true, QStringLiteral("90 % · Velmora Upscaler")},
          {Step::reply, 2, "boom", false, plain}}},
    };
    for (const Case& c : cases) {
        // A new board for each case, since the highest percentage and the running jobs would
        // otherwise carry over into the next one.
        JobBoard board;
        for (const Step& step : c.steps) {
            switch (step.what) {
                case Step::call:
                    // The command name is picked from the arguments. "input_paths" has to be
                    // tested first because it contains "input_path": the other way round, every
                    // batch would be registered as a single image. Arguments with neither stand
                    // for a call that the board must ignore.
                    board.called(step.call_id,
                                 step.text.contains("input_paths")  ? QStringLiteral("upscale_batch")
                                 : step.text.contains("input_path") ? QStringLiteral("upscale_image")
                                                                    : QStringLiteral("save_file_dialog"),
                                 step.text, t0);
                    break;
                // Reports carry a job_id and replies a call id. The board learns from called()
                // which two belong together, so a report for "b" leaves a title showing only "a"
                // as it was.
                case Step::event: board.reported(step.text); break;
                case Step::reply: board.replied(step.call_id, step.ok, step.text, t0); break;
            }
            // Compared after each step and not just at the end, so a title that falls for a moment
            // is caught as well.
            EXPECT_EQ(window_title_for(board.progress()), step.title) << c.what << ": " << step.text.toStdString();
        }
    }
}

TEST(JobBoard, NoticeSaysHowTheJobEndedAndHowLongItTook) {
    // An answered call can still be a failed job: with ok true and "success":false the notice
    // takes its error from the payload. With ok false, the text "Abgebrochen" means cancelled and
    // other text means failed. A batch in which some files failed still counts as finished and
    // names their number.
    const struct {
        QString name, args, payload;
        bool ok;
        int files_done;
        QString summary, body;
    } cases[] = {
        {"upscale_image", single_call("a"), R"({"success":true,"width":3000,"height":2000})", true, 0,
         "Upscaling fertig", "cat.png → 3000 × 2000"},
        {"upscale_image", single_call("a"), R"({"success":false,"error":"Bild laden fehlgeschlagen: x"})", true, 0,
         "Upscaling fehlgeschlagen", "cat.png: Bild laden fehlgeschlagen: x"},
        {"upscale_image", single_call("a"), "engine crashed", false, 0, "Upscaling fehlgeschlagen",
         "cat.png: engine crashed"},
        {"upscale_image", single_call("a"), "Abgebrochen", false, 0, "Upscaling abgebrochen", "cat.png"},
        {"upscale_batch", batch_call("b", 3), R"({"total":3,"success":3,"failed":0,"results":[]})", true, 3,
         "Batch fertig", "✓ 3 / 3"},
        {"upscale_batch", batch_call("b", 3), R"({"total":3,"success":1,"failed":2,"results":[]})", true, 3,
         "Batch fertig", "✓ 1 / 3 · 2 fehlgeschlagen"},
        {"upscale_batch", batch_call("b", 3), "Abgebrochen", false, 2, "Batch abgebrochen", "2 / 3"},
        {"upscale_batch", batch_call("b", 3), "Output-Ordner Fehler: denied", false, 0, "Batch fehlgeschlagen",
         "Output-Ordner Fehler: denied"},
    };
    for (const auto& c : cases) {
        JobBoard board;
        board.called(7, c.name, c.args, t0);
        // The reply to a cancelled batch holds no numbers, so its "2 / 3" can only come from these
        // events. They all report success, so the "1 / 3" of the partly failed batch must come
        // from the reply's own totals.
        for (int i = 0; i < c.files_done; ++i) board.reported(file_done("b", i, 3));
        const auto ended = board.replied(7, c.ok, c.payload, t0 + 12s);
        // Must stop the test here, because the lines below read the value inside ended.
        ASSERT_TRUE(ended) << c.payload.toStdString();
        EXPECT_EQ(ended->took, 12s);
        const NoticeText text = notice_text(*ended);
        EXPECT_EQ(text.summary, c.summary) << c.payload.toStdString();
        EXPECT_EQ(text.body, c.body) << c.payload.toStdString();
        // The job is gone after its first reply; a second one yields nothing, and so no second
        // notice.
        EXPECT_FALSE(board.replied(7, c.ok, c.payload, t0)) << "a reply ends its job once";
    }
}

TEST(DialogFolders, FirstInPicturesOrHomeThenWhereTheLastOfItsKindEnded) {
    using Kind = DialogDescription::Kind;
    test::ScratchDir root;
    const auto home = root.path() / "home";
    const auto pictures = home / "Pictures";
    const auto elsewhere = root.path() / "elsewhere";
    std::filesystem::create_directories(elsewhere);
    std::filesystem::create_directories(home);

    // Built while the pictures folder does not exist yet. The same object returns it once it has
    // been created, which shows that folders are looked up at each start() and not once at
    // construction.
    DialogFolders folders(pictures, home);
    EXPECT_EQ(folders.start(Kind::open_files), home) << "no pictures folder: home";
    std::filesystem::create_directories(pictures);
    EXPECT_EQ(folders.start(Kind::open_files), pictures);
    // Recorded for open_files alone, so the two other kinds still begin in pictures.
    folders.ended(Kind::open_files, elsewhere);
    EXPECT_EQ(folders.start(Kind::open_files), elsewhere);
    EXPECT_EQ(folders.start(Kind::save_file), pictures) << "each kind remembers its own";
    EXPECT_EQ(folders.start(Kind::open_folder), pictures);
    std::filesystem::remove(elsewhere);
    EXPECT_EQ(folders.start(Kind::open_files), pictures) << "a folder gone since is passed over";
    // With neither a pictures nor a home folder known there is no start folder to give, and that
    // is an empty result, not an error.
    EXPECT_EQ(DialogFolders(std::nullopt, std::nullopt).start(Kind::save_file), std::nullopt);
}

TEST(ClipboardPaste, TakesFilesAndPicturesAndRefusesTheRest) {
    test::ScratchDir tmp;
    // Set before paste exists, so the pictures it writes land in the scratch folder and are
    // removed with it.
    test::ScopedEnv tmpdir("TMPDIR", tmp.path().string());
    ClipboardPaste paste;

    // Width and height differ so that a swapped size would show in the check below.
    QImage image(3, 2, QImage::Format_RGB32);
    image.fill(Qt::red);
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");

    // A missing "paths" entry turns into an empty list, so an error answer fails the size checks
    // instead of breaking the helper.
    const auto paths_of = [](const QVariantMap& answer) { return answer.value("paths").toStringList(); };
    {
        QMimeData files;
        // The web address between two local files is dropped, and the files keep their order.
        files.setUrls({QUrl::fromLocalFile("/p/a.png"), QUrl("https://example.org/b.png"), QUrl::fromLocalFile("/p/c.jpg")});
        EXPECT_EQ(paths_of(paste.take(&files)), (QStringList{"/p/a.png", "/p/c.jpg"}));
    }
    // PNG bytes are written as they came, under numbered names.
    for (int n = 1; n <= 2; ++n) {
        // The clipboard data is new in each round while paste stays the same. The number therefore
        // has to come from paste, and the second picture must not overwrite the first.
        QMimeData picture;
        picture.setData("image/png", png);
        const QStringList paths = paths_of(paste.take(&picture));
        ASSERT_EQ(paths.size(), 1);
        EXPECT_EQ(QFileInfo(paths[0]).fileName(), QStringLiteral("Eingefügt %1.png").arg(n));
        // The slash at the end matters: without it a sibling folder whose name merely begins like
        // the scratch folder's would pass.
        EXPECT_TRUE(paths[0].startsWith(QDir(QString::fromStdString(tmp.path().string())).absolutePath() + "/"));
        QFile file(paths[0]);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        EXPECT_EQ(file.readAll(), png);
    }
    {
        // A picture only as image data (not PNG) is encoded.
        QMimeData picture;
        picture.setImageData(image);
        const QStringList paths = paths_of(paste.take(&picture));
        ASSERT_EQ(paths.size(), 1);
        // The encoded bytes are not fixed in advance, so the file is decoded again and its size
        // compared.
        EXPECT_EQ(QImage(paths[0]).size(), QSize(3, 2));
    }
    // A web address alone is no file; text is neither.
    QMimeData link, text, empty;
    link.setUrls({QUrl("https://example.org/b.png")});
    text.setText("hello");
    for (const QMimeData* mime : {&link, &text, &empty}) {
        // An answer without paths has to carry the error text, which is the same for a link, for
        // plain text and for an empty clipboard.
        const QVariantMap answer = paste.take(mime);
        EXPECT_FALSE(answer.contains("paths"));
        EXPECT_EQ(answer.value("error").toString(), QStringLiteral("kein Bild und keine Datei in der Zwischenablage"));
    }
}

}  // namespace
}  // namespace velmora::app
