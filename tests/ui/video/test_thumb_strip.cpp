/*
 * Exercises the video thumbnail strip from end to end: making the picture pair, the loader thread
 * that does so in the background, and the widget with its cards, header and scrolling. Real clips
 * are generated once for the suite and decoded through ffmpeg child processes. Where timing
 * matters, a named pipe takes the place of a clip and holds ffmpeg until the test feeds it.
 * Results reach the cards through the event loop, so the tests poll with events running instead of
 * sleeping blindly.
 */
#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <fstream>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>
#include <QWheelEvent>

#include <opencv2/imgcodecs.hpp>

#include "core/i18n/i18n.h"
#include "support/test_media.h"
#include "ui/base/theme.h"
#include "ui/video/thumb_strip.h"

using testing_support::child_pids;
using testing_support::child_process_count;
using testing_support::TempDir;
using namespace std::chrono_literals;

namespace {

// Processes events until `done` holds; the limit only guards against a hang.
template <class Pred>
bool wait_until(Pred done, std::chrono::seconds limit = 60s) {
    // The condition is tested before any events run, so one that already holds returns true with
    // queued events still undelivered. Events have to run inside the loop, because a widget's
    // state may depend on signals queued from the loader thread.
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// Writes `file` into the named pipe once a reader has opened it.
bool feed_fifo(const std::string& fifo, const std::string& file) {
    // A non-blocking, write-only open of a pipe fails while nobody reads it, so retrying finds the
    // moment the reader arrives without freezing the event loop. The flag is cleared afterwards
    // because a clip can exceed the pipe's buffer, and the writes then have to wait for the
    // reader.
    int fd = -1;
    if (!wait_until([&] {
            fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
            return fd >= 0;
        }))
        return false;
    ::fcntl(fd, F_SETFL, 0);
    std::ifstream in(file, std::ios::binary);
    const std::string data((std::istreambuf_iterator<char>(in)), {});
    std::size_t done = 0;
    // A write may take part of the data, so the loop goes on from the offset reached. With SIGPIPE
    // ignored by the suite, a reader that closes early shows up as -1 here instead of ending the
    // test process.
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n <= 0) break;  // the reader had enough
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
    // True means that a reader opened the pipe, not that the whole file went through.
    return true;
}

// Size and dimensions are fixed numbers, not read from disk, so a record may name a file that does
// not exist. The layout and selection tests use such paths.
ui::VideoRecord rec(const std::string& path, double duration = 2.0) {
    ui::VideoRecord r;
    r.path = path;
    r.name = std::filesystem::path(path).filename().string();
    r.size = 1000;
    r.dims = {64, 48};
    r.duration = duration;
    return r;
}

QString q(const std::string& s) {
    return QString::fromStdString(s);
}

// Every thumb_ready emission, with the thread it came from.
struct Emissions {
    // The direct connection runs the lambda in the emitting thread, which is what makes
    // currentThread() worth recording. The test reads the list from its own thread, hence the
    // mutex. The lambda points to this object, so no emission may come once it is gone.
    explicit Emissions(ui::ThumbLoader* loader) {
        QObject::connect(
            loader, &ui::ThumbLoader::thumb_ready, loader,
            [this](const QString& path, const QByteArray&, const QByteArray&) {
                std::lock_guard<std::mutex> lock(mutex);
                paths << path;
                threads.push_back(QThread::currentThread());
            },
            Qt::DirectConnection);
    }
    QStringList list() {
        std::lock_guard<std::mutex> lock(mutex);
        return paths;
    }
    std::mutex mutex;
    QStringList paths;
    std::vector<QThread*> threads;
};

cv::Vec3b center_bgr(const QPixmap& pm) {
    const QColor c = pm.toImage().pixelColor(pm.width() / 2, pm.height() / 2);
    return {static_cast<uchar>(c.blue()), static_cast<uchar>(c.green()),
            static_cast<uchar>(c.red())};
}

// Clips last for the whole suite, while the pipes and the child count belong to one test. A strip
// declared in a test body is destroyed before TearDown runs, so an ffmpeg process left behind by
// its destructor fails the test that started it.
class Strip : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ::signal(SIGPIPE, SIG_IGN);  // feeding a pipe whose reader stopped early
        // QApplication keeps references to argc and argv for its whole life, so they cannot be
        // plain locals. A process may hold one application, so an existing one is reused.
        static int argc = 1;
        static char name[] = "test_thumb_strip";
        static char* argv[] = {name, nullptr};
        if (!qApp) new QApplication(argc, argv);
        qApp->setStyleSheet(ui::build_stylesheet());
        testing_support::ClipSpec clip_opts;
        clip_opts.seconds = 2.0;
        testing_support::make_clip(clip("a.mp4"), clip_opts);
        clip_opts.seconds = 0.5;
        testing_support::make_clip(clip("short.mp4"), clip_opts);
        // The same options object is changed step by step, so the length has to go back to 2.0
        // here, or the later clips would be half a second long too.
        clip_opts.seconds = 2.0;
        clip_opts.source = "color=c=0xC8C8C8";
        testing_support::make_clip(clip("gray.mp4"), clip_opts);
        // Matroska streams through a pipe, so these can be fed into a FIFO.
        clip_opts.source = "color=c=red";
        testing_support::make_clip(clip("red.mkv"), clip_opts);
        clip_opts.source = "color=c=blue";
        testing_support::make_clip(clip("blue.mkv"), clip_opts);
        std::ofstream(clip("junk.mp4")) << "this is not a video at all";
    }
    static TempDir& dir() {
        static TempDir d;
        return d;
    }
    static std::string clip(const std::string& name) { return dir().file(name); }

    // A named pipe: ffmpeg blocks opening it until the test writes a clip
    // into it, which makes "while a thumbnail is being made" a fixed point.
    std::string make_fifo(const std::string& name) {
        const std::string p = fifo_dir.file(name);
        EXPECT_EQ(::mkfifo(p.c_str(), 0600), 0);
        return p;
    }
    // Sees that a process was started, not that it has opened the pipe yet; feed_fifo does its own
    // waiting for that.
    void wait_for_child(int before) {
        ASSERT_TRUE(wait_until([&] { return child_process_count() > before; }));
    }
    // Waits until the given process is no longer a child of ours.
    static void wait_gone(int pid) {
        // Looks for the pid instead of comparing counts, since the loader may already have started
        // its next child when the old one ends.
        ASSERT_TRUE(wait_until([&] {
            const auto pids = child_pids();
            return std::find(pids.begin(), pids.end(), pid) == pids.end();
        }));
    }

    void SetUp() override {
        core::_reload_language();
        before = child_process_count();
    }
    void TearDown() override { EXPECT_EQ(child_process_count(), before); }

    TempDir fifo_dir;
    int before = 0;
};

}  // namespace

// Fractions are cut, not rounded: 5.9 gives 0:05. 754 is 12 * 60 + 34, and 3723 is 3600 + 2 * 60 +
// 3. The pair 3599 and 3600 pins the point where the hour field appears and minutes become padded.
TEST(FmtDur, WholeSecondsAsMinutesOrHours) {
    const struct {
        double sec;
        const char* text;
    } cases[] = {{0.4, "0:00"},   {5.9, "0:05"},     {754, "12:34"},
                 {3599, "59:59"}, {3600, "1:00:00"}, {3723, "1:02:03"}};
    for (const auto& c : cases) EXPECT_EQ(ui::_fmt_dur(c.sec), c.text) << c.sec;
}

TEST_F(Strip, ShortClipFallsBackToTheFirstFrame) {
    const auto pair = ui::_make_thumbs(q(clip("short.mp4")));
    ASSERT_TRUE(pair);
    QImage clear;
    ASSERT_TRUE(clear.loadFromData(pair->clear_png, "PNG"));
    EXPECT_EQ(clear.width(), 2 * ui::THUMB_SIZE);
    QImage blurred;
    ASSERT_TRUE(blurred.loadFromData(pair->blur_png, "PNG"));
    EXPECT_EQ(blurred.size(), clear.size());
}

TEST_F(Strip, UndecodableFileGivesNoThumbnail) {
    EXPECT_FALSE(ui::_make_thumbs(q(clip("junk.mp4"))));
}

TEST_F(Strip, BlurredImageIsDarkenedToSixtyTwoPercent) {
    // A flat grey stays flat under the blur, so every sample is the darkened one.
    const auto pair = ui::_make_thumbs(q(clip("gray.mp4")));
    ASSERT_TRUE(pair);
    // PNG is lossless, so single pixel values can be compared exactly once the data is decoded.
    const std::vector<uchar> cbytes(pair->clear_png.begin(), pair->clear_png.end());
    const std::vector<uchar> bbytes(pair->blur_png.begin(), pair->blur_png.end());
    const cv::Mat clear = cv::imdecode(cbytes, cv::IMREAD_COLOR);
    const cv::Mat blurred = cv::imdecode(bbytes, cv::IMREAD_COLOR);
    ASSERT_EQ(clear.size(), blurred.size());
    const cv::Vec3b c = clear.at<cv::Vec3b>(clear.rows / 2, clear.cols / 2);
    const cv::Vec3b b = blurred.at<cv::Vec3b>(blurred.rows / 2, blurred.cols / 2);
    for (int ch = 0; ch < 3; ++ch) {
        // The lower bound shows that the clip decoded to a light grey; on a black frame the next
        // check would hold trivially. The expected product is truncated to a byte: 201 * 0.62 is
        // 124.62 and must come out as 124.
        EXPECT_GT(c[ch], 150);
        EXPECT_EQ(b[ch], static_cast<uchar>(static_cast<float>(c[ch]) * 0.62f));
    }
    // On a busy picture the blurred one is darker as a whole.
    const auto busy = ui::_make_thumbs(q(clip("a.mp4")));
    ASSERT_TRUE(busy);
    const cv::Mat bc = cv::imdecode(
        std::vector<uchar>(busy->clear_png.begin(), busy->clear_png.end()), cv::IMREAD_COLOR);
    const cv::Mat bb = cv::imdecode(
        std::vector<uchar>(busy->blur_png.begin(), busy->blur_png.end()), cv::IMREAD_COLOR);
    // Blurring mixes neighbouring pixels, so single samples cannot be compared here and the
    // channel means are summed instead. The bound of 0.65 leaves some room above 0.62 for the
    // effect of blur and rounding on the mean.
    EXPECT_LT(cv::mean(bb)[0] + cv::mean(bb)[1] + cv::mean(bb)[2],
              0.65 * (cv::mean(bc)[0] + cv::mean(bc)[1] + cv::mean(bc)[2]));
}

TEST_F(Strip, HeaderAndCount) {
    ui::ThumbStrip s;
    EXPECT_EQ(s.objectName(), "ThumbArea");
    EXPECT_EQ(s.btn_open_videos->text(), "Add Videos");
    EXPECT_EQ(s.btn_open_folder->text(), "Add Folder");
    EXPECT_EQ(s.btn_clear_all->text(), "Clear All");
    EXPECT_EQ(s.btn_clear_all->property("cssClass").toString(), "flat");
    ASSERT_EQ(s.cmb_sort->count(), 3);
    EXPECT_EQ(s.cmb_sort->itemText(2), "By Duration");
    EXPECT_EQ(s.lbl_count->text(), "0 videos");
    EXPECT_EQ(s.loader()->generation(), 1);

    QSignalSpy videos(&s, &ui::ThumbStrip::sig_open_videos);
    QSignalSpy folder(&s, &ui::ThumbStrip::sig_open_folder);
    QSignalSpy clear(&s, &ui::ThumbStrip::sig_clear);
    QSignalSpy sort(&s, &ui::ThumbStrip::sig_sort);
    s.show();
    QTest::mouseClick(s.btn_open_videos, Qt::LeftButton);
    QTest::mouseClick(s.btn_open_folder, Qt::LeftButton);
    QTest::mouseClick(s.btn_clear_all, Qt::LeftButton);
    s.cmb_sort->setCurrentIndex(2);
    EXPECT_EQ(videos.count(), 1);
    EXPECT_EQ(folder.count(), 1);
    EXPECT_EQ(clear.count(), 1);
    ASSERT_EQ(sort.count(), 1);
    EXPECT_EQ(sort.at(0).at(0).toInt(), 2);
}

TEST_F(Strip, SetRecordsKeepsCardsAndFollowsTheOrder) {
    ui::ThumbStrip s;
    const std::string a = dir().file("none-a.mp4"), b = dir().file("none-b.mp4"),
                      c = dir().file("none-c.mp4"), d = dir().file("none-d.mp4");
    s.set_records({rec(a), rec(b), rec(c)});
    EXPECT_EQ(s.row_order(), QStringList({q(a), q(b), q(c)}));
    EXPECT_EQ(s.count(), 3);
    EXPECT_EQ(s.lbl_count->text(), "3 videos");
    // Kept to compare by address: the same pointer after the next set_records means that the card
    // object was reused.
    ui::ThumbCard* card_a = s.card(q(a));
    ASSERT_TRUE(card_a);
    s.set_selected(q(b));
    EXPECT_TRUE(s.card(q(b))->is_selected());
    EXPECT_TRUE(s.card(q(b))->property("selected").toBool());

    s.set_records({rec(d), rec(c), rec(a)});
    EXPECT_EQ(s.row_order(), QStringList({q(d), q(c), q(a)}));
    EXPECT_EQ(s.card(q(a)), card_a);  // moved, not rebuilt
    EXPECT_EQ(s.card(q(b)), nullptr);
    EXPECT_EQ(s.selected_path(), QString());  // the selected video went away
    EXPECT_EQ(s.count(), 3);

    s.set_records({});
    EXPECT_TRUE(s.row_order().isEmpty());
    EXPECT_EQ(s.lbl_count->text(), "0 videos");
}

TEST_F(Strip, ThumbnailsComeFromTheLoaderThreadAndSurviveResorting) {
    ui::ThumbStrip s;
    Emissions seen(s.loader());
    const QString a = q(clip("a.mp4")), b = q(clip("gray.mp4"));
    s.set_records({rec(clip("a.mp4")), rec(clip("gray.mp4"))});
    s.set_selected(a);
    ASSERT_TRUE(wait_until([&] { return s.card(a)->has_pixmaps() && s.card(b)->has_pixmaps(); }));
    EXPECT_EQ(seen.list(), QStringList({a, b}));
    for (QThread* t : seen.threads) {
        EXPECT_EQ(t, s.loader());
        EXPECT_NE(t, QThread::currentThread());
    }
    // The selected card shows the sharp picture, the other the blurred one.
    const auto fitted = [](const QPixmap& pm) {
        return pm
            .scaled(ui::CARD_SIZE - 10, ui::CARD_SIZE - 10, Qt::KeepAspectRatio,
                    Qt::SmoothTransformation)
            .toImage();
    };
    EXPECT_EQ(s.card(a)->shown_pixmap().toImage(), fitted(s.card(a)->clear_pixmap()));
    EXPECT_EQ(s.card(b)->shown_pixmap().toImage(), fitted(s.card(b)->blurred_pixmap()));

    const int gen = s.loader()->generation();
    // A pixmap's cache key changes when its contents do, so an equal key later shows that the card
    // still holds the picture it had.
    const qint64 key = s.card(a)->clear_pixmap().cacheKey();
    s.set_records({rec(clip("gray.mp4")), rec(clip("a.mp4"))});
    EXPECT_EQ(s.row_order(), QStringList({b, a}));
    s.set_records({rec(clip("a.mp4")), rec(clip("gray.mp4"))});
    QCoreApplication::processEvents();
    EXPECT_EQ(s.loader()->generation(), gen);  // nothing was requested again
    EXPECT_EQ(s.card(a)->clear_pixmap().cacheKey(), key);
    EXPECT_EQ(seen.list().size(), 2);
    EXPECT_EQ(s.selected_path(), a);
}

TEST_F(Strip, ResultForARemovedCardIsIgnored) {
    const std::string fifo = make_fifo("removed.mkv");
    auto s = std::make_unique<ui::ThumbStrip>();
    Emissions seen(s->loader());
    s->set_records({rec(fifo)});
    wait_for_child(before);  // ffmpeg waits on the pipe: the thumbnail is being made
    s->set_records({});
    ASSERT_TRUE(feed_fifo(fifo, clip("red.mkv")));
    // The list is filled in the loader thread, before the strip's own thread has handled the
    // signal. A count of 1 therefore does not yet mean that the strip saw the result.
    ASSERT_TRUE(wait_until([&] { return seen.list().size() == 1; }));
    QCoreApplication::processEvents();  // delivers the result to the strip
    EXPECT_EQ(s->card(q(fifo)), nullptr);

    // The ignored result was not kept: a card added again has no picture yet.
    s->set_records({rec(fifo)});
    // Nobody writes to the pipe this time, so the new request cannot finish, and a picture on the
    // card could only come from the earlier result.
    QCoreApplication::processEvents();
    ASSERT_TRUE(s->card(q(fifo)));
    EXPECT_FALSE(s->card(q(fifo))->has_pixmaps());
    // Destroying the strip ends the ffmpeg child still waiting on the pipe
    // (TearDown counts the children).
    wait_for_child(before);
    // The count is read straight after the reset, without polling, so the child has to be gone by
    // the time the destructor returns.
    s.reset();
    EXPECT_EQ(child_process_count(), before);
}

TEST_F(Strip, ClearAllVoidsQueuedRequests) {
    const std::string fifo = make_fifo("again.mkv");
    ui::ThumbStrip s;
    Emissions seen(s.loader());
    // The pipe holds the first request in progress while the other two wait behind it, so
    // clear_all meets both running and queued work.
    s.set_records({rec(fifo), rec(clip("a.mp4")), rec(clip("gray.mp4"))});
    wait_for_child(before);
    // The old and the new request read the same pipe; the pid tells their ffmpeg processes apart.
    const int first_child = child_pids().front();
    s.clear_all();
    EXPECT_EQ(s.count(), 0);
    EXPECT_EQ(s.lbl_count->text(), "0 videos");
    EXPECT_TRUE(s.row_order().isEmpty());
    s.set_records({rec(fifo)});  // the same video again, at once

    // The old request's picture (red) is made but never delivered; the new
    // request gets the blue one.
    ASSERT_TRUE(feed_fifo(fifo, clip("red.mkv")));
    // The blue clip may be written only after the first reader has gone. With that one still
    // attached, the pipe would open at once and the data could go to the wrong process.
    wait_gone(first_child);
    ASSERT_TRUE(feed_fifo(fifo, clip("blue.mkv")));
    ASSERT_TRUE(wait_until([&] { return s.card(q(fifo))->has_pixmaps(); }));
    EXPECT_EQ(seen.list(), QStringList({q(fifo)}));
    const cv::Vec3b c = center_bgr(s.card(q(fifo))->clear_pixmap());
    // Index 0 is blue and index 2 is red; a picture from the old request would have the two the
    // other way round. The wide bounds allow for colour shifts in video encoding.
    EXPECT_GT(c[0], 200);
    EXPECT_LT(c[2], 60);
}

TEST_F(Strip, TooltipNamesPathSizeDurationAndBytes) {
    ui::ThumbStrip s;
    // 83 seconds reads as 1:23. A megabyte counts as 1024 * 1024 bytes: 12900000 / 1048576 is
    // 12.30, where a decimal megabyte would give 12.9.
    ui::VideoRecord r = rec(dir().file("none-tip.mp4"), 83);
    r.dims = {1920, 1080};
    r.size = 12900000;
    s.set_records({r});
    EXPECT_EQ(s.card(q(r.path))->toolTip(), q(r.path) + "\n1920x1080  1:23  12.3 MB");
    EXPECT_EQ(s.card(q(r.path))->btn_del->toolTip(), "Remove this video");
}

TEST_F(Strip, ClickingTheSelectedCardReportsItAgain) {
    ui::ThumbStrip s;
    s.resize(700, 180);
    s.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&s));
    const std::string a = dir().file("none-a.mp4"), b = dir().file("none-b.mp4");
    s.set_records({rec(a), rec(b)});
    QSignalSpy selected(&s, &ui::ThumbStrip::sig_selected);
    QTest::mouseClick(s.card(q(b)), Qt::LeftButton, {}, QPoint(30, 60));
    QTest::mouseClick(s.card(q(b)), Qt::LeftButton, {}, QPoint(50, 50));
    ASSERT_EQ(selected.count(), 2);
    EXPECT_EQ(selected.at(1).at(0).toString(), q(b));
    EXPECT_EQ(s.selected_path(), q(b));
    EXPECT_TRUE(s.card(q(b))->is_selected());
    EXPECT_FALSE(s.card(q(a))->is_selected());
    QTest::mouseClick(s.card(q(a)), Qt::RightButton);
    EXPECT_EQ(selected.count(), 2);  // only the left button selects
}

TEST_F(Strip, WheelScrollsSidewaysOnly) {
    // Two widths show that the step per notch does not depend on how much of the strip is visible.
    for (const int width : {500, 800}) {
        ui::ThumbStrip s;
        s.resize(width, 180);
        s.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&s));
        std::vector<ui::VideoRecord> recs;
        for (int i = 0; i < 20; ++i) recs.push_back(rec(dir().file("none-" + std::to_string(i))));
        s.set_records(recs);
        QCoreApplication::processEvents();
        QScrollBar* bar = s.scroll->horizontalScrollBar();
        // The cards must overflow the viewport by a good margin, because a short range would clamp
        // the positions checked below.
        ASSERT_GT(bar->maximum(), 400) << width;
        bar->setValue(300);

        // A wheel over a card: the card leaves it alone, so it reaches the
        // scroll area's viewport, as a real one does after propagation.
        ui::ThumbCard* over = s.card(q(recs[3].path));
        QWidget* viewport = s.scroll->viewport();
        // Plays the event's path in two steps: the card must leave it unaccepted, then a second
        // event goes to the viewport at the same global point. The return value tells whether the
        // viewport took it.
        const auto turn = [over, viewport](QPoint pixels, QPoint angle) {
            const QPointF pos(40, 40);
            QWheelEvent on_card(pos, over->mapToGlobal(pos), pixels, angle, Qt::NoButton,
                                Qt::NoModifier, Qt::NoScrollPhase, false);
            QApplication::sendEvent(over, &on_card);
            EXPECT_FALSE(on_card.isAccepted());
            const QPointF vpos = viewport->mapFromGlobal(over->mapToGlobal(pos));
            QWheelEvent ev(vpos, over->mapToGlobal(pos), pixels, angle, Qt::NoButton,
                           Qt::NoModifier, Qt::NoScrollPhase, false);
            QApplication::sendEvent(viewport, &ev);
            return ev.isAccepted();
        };
        // One unit of wheel angle moves the bar by one, with the sign turned: 300 - 120 is 180,
        // and the next turn of -240 gives 180 + 240 = 420.
        EXPECT_TRUE(turn(QPoint(), QPoint(0, 120)));  // one notch away from the user
        EXPECT_EQ(bar->value(), 180) << width;
        turn(QPoint(), QPoint(0, -240));
        EXPECT_EQ(bar->value(), 420) << width;
        EXPECT_TRUE(turn(QPoint(-30, 0), QPoint(-120, 0)));  // sideways: taken, not scrolled
        EXPECT_EQ(bar->value(), 420) << width;
    }
}

TEST_F(Strip, SelectingScrollsTheCardIntoView) {
    for (const int width : {450, 900}) {
        ui::ThumbStrip s;
        s.resize(width, 180);
        s.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&s));
        std::vector<ui::VideoRecord> recs;
        for (int i = 0; i < 20; ++i) recs.push_back(rec(dir().file("none-" + std::to_string(i))));
        // Selecting straight after the cards are added, as the window does.
        s.set_records(recs);
        const QString last = q(recs.back().path);
        // No events are processed between adding and selecting, so the strip cannot count on the
        // event loop to have laid out the new cards before it scrolls.
        s.set_selected(last);
        // Maps the card into viewport coordinates and asks for the whole rectangle, so a card cut
        // off at the edge counts as out of view.
        const auto in_view = [&](const QString& path) {
            const QWidget* vp = s.scroll->viewport();
            const QRect r(s.card(path)->mapTo(vp, QPoint(0, 0)), s.card(path)->size());
            return vp->rect().contains(r);
        };
        EXPECT_TRUE(in_view(last)) << width;
        EXPECT_FALSE(in_view(q(recs.front().path))) << width;
        s.set_selected(q(recs.front().path));
        EXPECT_TRUE(in_view(q(recs.front().path))) << width;
        EXPECT_EQ(s.scroll->horizontalScrollBar()->value(), 0) << width;
    }
}

TEST_F(Strip, DisabledInputsLeaveCardsUsable) {
    ui::ThumbStrip s;
    s.resize(700, 180);
    s.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&s));
    const std::string a = dir().file("none-a.mp4"), b = dir().file("none-b.mp4");
    s.set_records({rec(a), rec(b)});
    s.set_inputs_enabled(false);
    EXPECT_FALSE(s.btn_open_videos->isEnabled());
    EXPECT_FALSE(s.btn_open_folder->isEnabled());
    EXPECT_FALSE(s.btn_clear_all->isEnabled());
    EXPECT_FALSE(s.cmb_sort->isEnabled());

    QSignalSpy selected(&s, &ui::ThumbStrip::sig_selected);
    QSignalSpy removed(&s, &ui::ThumbStrip::sig_remove);
    // Disabling covers the header controls; selecting and removing through the cards must still
    // work.
    QTest::mouseClick(s.card(q(a)), Qt::LeftButton);
    EXPECT_EQ(selected.count(), 1);
    EXPECT_EQ(s.selected_path(), q(a));
    ui::ThumbCard* card_b = s.card(q(b));
    QTest::mouseMove(card_b, QPoint(40, 40));
    ASSERT_TRUE(wait_until([&] { return card_b->btn_del->isVisible(); }, 10s));
    QTest::mouseClick(card_b->btn_del, Qt::LeftButton);
    ASSERT_EQ(removed.count(), 1);
    EXPECT_EQ(removed.at(0).at(0).toString(), q(b));

    s.set_inputs_enabled(true);
    EXPECT_TRUE(s.btn_clear_all->isEnabled());
    EXPECT_TRUE(s.cmb_sort->isEnabled());
}

TEST_F(Strip, DeleteButtonShowsOnHoverAndDoesNotSelect) {
    ui::ThumbStrip s;
    s.resize(600, 180);
    s.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&s));
    const std::string a = dir().file("none-a.mp4");
    s.set_records({rec(a)});
    QCoreApplication::processEvents();
    ui::ThumbCard* c = s.card(q(a));
    EXPECT_FALSE(c->btn_del->isVisible());
    // The button is 18 wide and starts 21 before the card's right edge, which leaves 3 pixels
    // there, the same as at the top.
    EXPECT_EQ(c->btn_del->geometry(), QRect(ui::CARD_SIZE - 21, 3, 18, 18));

    QTest::mouseMove(c, QPoint(30, 50));
    ASSERT_TRUE(wait_until([&] { return c->btn_del->isVisible(); }, 10s));
    QSignalSpy selected(&s, &ui::ThumbStrip::sig_selected);
    QSignalSpy removed(&s, &ui::ThumbStrip::sig_remove);
    // The button lies on the card, so this also checks that the press is not passed down and taken
    // as a selection.
    QTest::mouseClick(c->btn_del, Qt::LeftButton);
    ASSERT_EQ(removed.count(), 1);
    EXPECT_EQ(removed.at(0).at(0).toString(), q(a));
    EXPECT_EQ(selected.count(), 0);
    EXPECT_EQ(s.selected_path(), QString());

    QTest::mouseMove(s.lbl_count, QPoint(2, 2));
    ASSERT_TRUE(wait_until([&] { return !c->btn_del->isVisible(); }, 10s));
}

TEST_F(Strip, NoChildOutlivesTheStrip) {
    const std::string fifo = make_fifo("stuck.mkv");
    {
        ui::ThumbStrip s;
        // The second request waits behind the blocked one, so destruction has to stop the queue as
        // well as the running child.
        s.set_records({rec(fifo), rec(clip("a.mp4"))});
        wait_for_child(before);  // ffmpeg blocks on the pipe until killed
    }
    EXPECT_EQ(child_process_count(), before);
    // shutdown() alone stops the loader too, leaving the strip usable as a view.
    ui::ThumbStrip s;
    s.set_records({rec(fifo)});
    wait_for_child(before);
    // The destructor runs later on a loader that has already stopped, so stopping has to work
    // twice. A finished thread cannot start another child, which makes the count below final.
    s.shutdown();
    EXPECT_TRUE(s.loader()->isFinished());
    EXPECT_EQ(child_process_count(), before);
}
