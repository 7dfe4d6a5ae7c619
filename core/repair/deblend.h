// Smart Fill's first resort for semi-transparent marks: recover the picture
// that still shows through the mark instead of guessing it.
//
// A stationary mark blends every frame the same way, out = t * picture +
// (1 - t) * colour, where t (the transmission, 1 - opacity) is fixed per pixel
// while the picture moves. So the frame-to-frame changes of the picture pass
// the mark attenuated by t. From the statistics of a box over many frames the
// mark's footprint and t are estimated; each frame's box is then rebuilt as a
// static layer (the membrane from around, with the picture's detail that
// shows through the mark's flat parts, static_layer.h) plus the frame's
// moving part divided by t. Where
// that cannot work (opaque marks, still scenes where the changes are only
// codec noise) the box takes the spatial fill instead.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "core/repair/fill_trial.h"
#include "core/repair/remover.h"

namespace core {

struct FootprintGrowth;
struct Recovery;
struct RunState;
struct VideoInfo;
class YuvFrame;

// Running statistics of one window over frames: the temporal mean, the
// temporal variance and the temporal high-pass energy (a frame minus the mean
// of its two neighbours in time), all kept per pixel.
class MarkStats {
public:
    // `box`: the part of the window the mark may cover; the rest is taken as
    // unmarked and predicts the box's frame-to-frame changes.
    explicit MarkStats(cv::Size size, cv::Rect box = cv::Rect());
    // One frame of the window (8-bit BGR). `follows` says it is the frame
    // right after the previous one added, so that the three can form a triple.
    void add(const cv::Mat& window, bool follows);

    int frames() const { return _frames; }
    int triples() const { return _triples; }
    cv::Size size() const { return _size; }
    // The box the changes were predicted in from around it (window coordinates).
    cv::Rect box() const { return _box; }
    // The statistics of the part `rect` of the window, as if learned on it
    // alone; the predicted changes stay those of the box learned.
    MarkStats crop(cv::Rect rect) const;
    cv::Mat mean() const;      // CV_32FC3
    cv::Mat variance() const;  // CV_32F, per channel on average
    cv::Mat energy() const;    // CV_32F, high-pass energy per channel on average
    // Where the box's changes are predictable from around it (smooth
    // pictures), the least-squares gain between the changes seen and the
    // changes predicted: a second measure of the transmission. `fit` (CV_32F,
    // 0..1) says how well the prediction explains the changes.
    cv::Mat regression(cv::Mat& fit) const;

private:
    cv::Size _size;
    cv::Mat _sum;     // CV_64FC3
    cv::Mat _sum_sq;  // CV_64F, over the channels
    cv::Mat _hp;      // CV_64F, over the channels
    cv::Mat _prev1;   // CV_32FC3, last frame
    cv::Mat _prev2;   // CV_32FC3, the one before
    cv::Mat _spare;   // CV_32FC3, where the next frame goes
    cv::Rect _box;
    cv::Mat _unknown;       // CV_8U, the box
    cv::Mat _unknown_half;  // the same at half size
    cv::Mat _sdp;           // CV_64F sums over frame pairs of change x predicted change,
    cv::Mat _spp;           // predicted change squared,
    cv::Mat _sdd;           // and change squared (grey levels)
    int _run = 0;           // consecutive frames ending with _prev1
    int _frames = 0;
    int _triples = 0;
    std::vector<cv::Mat> _samples;  // a few frames kept to try the repair on

public:
    // Frames kept (8-bit BGR) to compare the recovery with the spatial fill.
    const std::vector<cv::Mat>& samples() const { return _samples; }
};

// Why a box takes the spatial fill rather than the recovery.
enum class DeblendPath {
    deblend,      // the recovery (with spatial patches where it is opaque)
    few_frames,   // too few frames to learn from
    no_ring,      // nothing unmarked around the box to compare with
    still_scene,  // the changes around the box are at the noise floor
    no_mark,      // nothing in the box attenuates the changes
    opaque,       // most of the mark lets nothing through
    texture,      // the recovery's detail fits the surroundings worse than a fill
};
const char* deblend_path_name(DeblendPath path);

// What was learned about the mark of one box, in window coordinates.
struct MarkModel {
    cv::Rect window;  // frame coordinates of the window the arrays cover
    cv::Rect box;     // the box inside the window
    DeblendPath path = DeblendPath::few_frames;
    cv::Mat transmission;  // CV_32F, 1 = unmarked, 0 = opaque, as the changes measure it
    // CV_32F, the transmission the recovery divides by: `transmission` with
    // the parts whose colour showed it misjudged at the t fitted to their
    // mean (StaticLayerFit::transmission). Empty: `transmission` itself.
    cv::Mat fitted;
    cv::Mat footprint;     // CV_8U, 255 where the output is rebuilt
    cv::Mat mean;          // CV_32FC3, temporal mean of the frames
    cv::Mat background;    // CV_32FC3, static picture under the footprint (recover_static_layer)
    cv::Mat still;   // CV_32FC3, the static layer: background in the footprint, mean elsewhere
    cv::Mat gate;    // CV_32F, weight of the recovery (the rest: spatial patch)
    cv::Mat patch;   // CV_8U, 255 where the spatial patch is needed
    cv::Mat spread;  // CV_32F, standard deviation over time of the picture around, carried in
    // A mark over a still picture (still_mark.h): CV_32FC3, what the
    // inversion of its flat parts adds to the frame's membrane; else empty.
    cv::Mat correction;
    double ring_energy = 0;  // median high-pass energy around the box
    double noise = 0;        // noise of the marked frames the recovery amplifies
    // The picture around the box is smooth: a spatial fill takes the membrane
    // from the box's border rather than the textured Smart Fill.
    bool smooth = false;
};

// Estimates the mark of the box `box` (window coordinates) from the window's
// statistics.
MarkModel estimate_mark(const MarkStats& stats, cv::Rect box);

// Rebuilds the footprint of `window` (8-bit BGR, the model's window of the
// frame as decoded) in place. Pixels outside the footprint are not touched.
// Where the mark lets too little through, pixels found in other frames
// (`recovered`, when given) replace the membrane's guess and bound it.
void apply_mark_model(const MarkModel& model, cv::Mat& window, const Recovery* recovered = nullptr);

// The spatial fill for smooth surroundings: the box of `window` (8-bit BGR,
// grown by 2 pixels as Smart Fill's hole, clipped to the window) replaced by
// the membrane from the pixels around it, in place. `vertical` weighs the
// vertical coupling against the horizontal (see _fill_rect_exact); a hole the
// exact solve cannot take gets the plain membrane. `ring`, when given, says
// how far the hole grows past the left, top, right and bottom sides instead.
void membrane_fill(cv::Mat& window, cv::Rect box, float vertical = 1.0f, const int* ring = nullptr);

// Harmonic (membrane) fill: the pixels of `values` (CV_32F, 1 or 3 channels)
// where `unknown` is non-zero are replaced by the solution of Laplace's
// equation with the other pixels as boundary values. Deterministic. Without
// known pixels the values are returned unchanged.
cv::Mat laplace_fill(const cv::Mat& values, const cv::Mat& unknown);

// He's guided filter of `src` (CV_32F) steered by `guide` (CV_32F, one
// channel), box radius `r`, regulariser `eps`.
cv::Mat guided_filter(const cv::Mat& guide, const cv::Mat& src, int r, double eps);

// Which frames the learning pass reads: frames first..last, in runs of `run`
// consecutive frames every `period` frames (run == period: all of them).
struct SamplePlan {
    int first = 0;
    int last = -1;
    int period = 1;
    int run = 1;
    // Read run by run, each from a key frame found by a seek, instead of one
    // decoder running through the whole span.
    bool seek = false;
    bool takes(int n) const { return n >= first && n <= last && (n - first) % period < run; }
    int count() const;
};

// How much the first pass reads. Spans longer than `max_frames` are sampled in
// runs of `run` consecutive frames spread over the span; spans of `seek_from`
// frames or more are read run by run with key-frame seeks, so the pass costs
// the same whatever the length.
struct LearnBudget {
    int max_frames = 300;
    int run = 10;
    int seek_from = 1500;
    // Runs read by one ffmpeg (one seeking input each, joined into one pipe):
    // starting ffmpeg and opening a long file cost more than the run itself.
    int runs_per_reader = 8;
    // Readers running at once, so one opens the file while another decodes.
    int readers = 2;
    // Key frames are looked up first, so that every frame read has its exact
    // number. Off, and when no box is limited to a time span (the numbers
    // then only tell runs apart), a run starts at the key frame before its
    // planned start and one ffprobe over the file is saved.
    bool exact_starts = true;
    // When above 0, the run length of a span read with seeks. Each run read by
    // a seek costs an input of its own (its decoder's frame pool is allocated
    // and zeroed again), worth some 50 frames at 1080p.
    int seek_run = 0;
    // When above 0 (and below `seek_run`), the shortest run length a span
    // read with seeks may take instead: more, shorter runs see more moments of
    // the video, which the statistics need, but a run that finds no key frame
    // of its own decodes from the one before it. The shortest length whose
    // reading costs at most SHORT_RUNS_COST times that of `seek_run` is taken.
    int seek_run_min = 0;
};

// How much more reading shorter runs by seeks may cost (see seek_run_min).
inline constexpr double SHORT_RUNS_COST = 1.35;

// The budget of a whole run (and of the statistics learned ahead of one):
// the default sample, in shorter runs where the span is read in one pass.
LearnBudget full_job_budget();

// The budget of a job that writes only its first `frames` frames (the
// preview, a `--seconds` job): a few longer runs spread over the boxes' span,
// so the wait before its first frame stays short whatever the video's length.
LearnBudget short_job_budget(int frames);

// Pixels around a box that its learning and repair read.
inline constexpr int DEBLEND_WINDOW_MARGIN = 12;

// Every Smart Fill box of one video, learned before the main pass and then
// repaired frame by frame.
class Deblender {
public:
    Deblender(const std::vector<Region>& regions, cv::Size frame, double fps, double duration,
              const LearnBudget& budget = {});

    // The frames to learn from and the part of the frame they are needed in.
    const SamplePlan& plan() const { return _plan; }
    cv::Rect learn_rect() const { return _learn_rect; }

    // Learning: `crop` is the learn rectangle of frame `n` (8-bit BGR).
    void add(const cv::Mat& crop, int n);
    // Ends the learning and estimates every box.
    void finish();
    // Frames given to `add` so far.
    int frames_added() const { return _frames_added; }
    // True when a box is limited to a time span.
    bool timed() const;
    // Called by `add` with the frames added so far and the plan's count.
    void set_progress(std::function<void(int done, int total)> progress) {
        _progress = std::move(progress);
    }
    // A copy of a finished Deblender (its models and choices; no statistics),
    // so that learned marks can repair in several runs at once.
    std::unique_ptr<Deblender> clone() const;

    // Repairs every region active at `at_sec` in `frame`, in list order:
    // boxes on the spatial path get Smart Fill with the memory of `run` (and
    // its flow smoother, when it has one), the others the recovery.
    void repair(cv::Mat& frame, double strength, double at_sec, RunState& run);

    // The model of region `i` (absent for boxes never learned).
    const MarkModel* model(std::size_t i) const;
    // The box repaired for region `i` and its spatial fill (absent for boxes never learned).
    const BoxChoice* choice(std::size_t i) const;
    // What was decided for region `i`: its path, growth and spatial fill, in
    // words (for logs and benchmarks).
    std::string describe(std::size_t i) const;
    // Pixels around a region's box that the repair reads at `strength` (its
    // growth and the spatial fill's context included): the pipeline converts
    // that much.
    int reach(int strength, long long pad_override = 0) const;

private:
    struct Box {
        Region region;  // as given
        Region clamped;
        cv::Rect window;  // frame coordinates
        std::unique_ptr<MarkStats> stats;
        int last_added = -2;
        std::optional<MarkModel> model;
        int margin = 0;    // how far the box may grow to the mark's footprint
        BoxChoice choice;  // the repaired box and its spatial fill
        // A snug box: the mark was estimated over the box grown past its
        // outline (deblend_choice.cpp), and the model's window reaches that
        // much further.
        bool whole_zone = false;
        // A loose box: repaired over the mark's extent inside it.
        bool inner = false;
        // A box over a still picture: its mark inverted from the temporal
        // mean (still_mark.h) instead of the spatial fill.
        bool still = false;
    };
    // What a box is repaired as: its model, its spatial fill, and whether the
    // mark was estimated past the box.
    struct Decision {
        std::optional<MarkModel> model;  // window: of the statistics
        BoxChoice choice;
        bool whole_zone = false;
    };
    // The model and fill of the user's box `user` (window coordinates of
    // `stats`) repaired as `growth.box`: `inner` grown to the mark's
    // footprint.
    static Decision decide(const MarkStats& stats, cv::Rect user, cv::Rect inner,
                           const FootprintGrowth& growth);
    // Grows box `b` to the mark's footprint (or cuts a loose box to the mark
    // inside it), estimates its mark and picks its spatial fill, from its
    // statistics.
    static void choose(Box& b);
    // A loose box judged opaque (`d`, its whole box's decision): cut to the
    // opaque mark's footprint inside it and decided again there, so that the
    // clean picture between the mark and the box's edge keeps the source's
    // pixels (deblend_opaque.cpp). False, `d` untouched, where it keeps the
    // whole box.
    static bool cut_opaque(const MarkStats& stats, cv::Rect user, const FootprintGrowth& growth,
                           Decision& d);
    // A box the estimate sent to the spatial fill because its picture hardly
    // changes takes its mark inverted from the mean where a flat part fits.
    static void invert_still(const MarkStats& stats, Decision& d, Box& b);
    std::vector<Box> _boxes;
    std::vector<Region> _regions;
    cv::Size _frame;
    double _fps = 30;
    SamplePlan _plan;
    cv::Rect _learn_rect;
    cv::Mat _untouched;
    int _frames_added = 0;
    std::function<void(int, int)> _progress;
    Deblender() = default;
};

// The first pass: decodes only the learn rectangle of `src` over the boxes'
// active spans and learns every box. Returns nothing when there is nothing
// to learn, when the pass cannot run, or when `cancel` is set meanwhile; the
// caller then keeps the spatial fill.
// `progress`, when given, hears of every frame read.
std::unique_ptr<Deblender> learn_marks(const std::string& ffmpeg, const std::string& src,
                                       const VideoInfo& info, const std::vector<Region>& regions,
                                       const std::atomic<bool>* cancel = nullptr,
                                       const LearnBudget& budget = {},
                                       std::function<void(int done, int total)> progress = {});

// One sampled run as read: `count` frames from frame `first`, reached by a
// seek to `seek_sec` that starts at the key frame before it (`accurate`
// false: `first` is that key frame) or exactly there.
struct LearnRun {
    int first = 0;
    int count = 0;
    double seek_sec = 0;
    bool accurate = true;
};

// The sampled runs of `plan`, placed on key frames where `keys` (the file's
// key frame times, sorted) has one close before the planned start.
std::vector<LearnRun> _place_runs(const SamplePlan& plan, double fps, double start_time,
                                  const std::vector<double>& keys);

// Reads `runs` (sorted, not overlapping) of the crop `rect` of `src` and hands
// each frame to `take` with its number, in order: `budget.runs_per_reader`
// runs per ffmpeg, `budget.readers` of them at once. A run the file cannot
// fill ends early. False when cancelled or when no reader could start.
bool _read_runs(const std::string& ffmpeg, const std::string& src, const VideoInfo& info,
                cv::Rect rect, const std::vector<LearnRun>& runs, const LearnBudget& budget,
                const std::function<void(const YuvFrame&, int)>& take,
                const std::atomic<bool>* cancel);

// `plan` resampled in runs of `run` frames, keeping to `max_frames`.
SamplePlan _resampled(SamplePlan plan, int run, int max_frames);

// The estimated cost of reading `runs` by seeks, in decoded pixels of
// `frame_pixels` each: one input per run (`input_pixels`, see
// _seek_input_pixels), the run's frames, and for a run reached by an exact
// seek the frames from the key frame at or before it (`keys`: the file's
// clock) to its first.
double _seek_cost(const std::vector<LearnRun>& runs, double fps, double start_time,
                  const std::vector<double>& keys, double frame_pixels, double input_pixels);
// What opening one more seeking input of a file of `duration` seconds costs,
// in decoded pixels: ffmpeg reads the file's index again for each (measured
// with ffmpeg 5.1 on MP4: 34 ms an input on a minute, 127 ms on two hours,
// against 7.5 ms a 1080p frame).
double _seek_input_pixels(double duration);

// The run length between `shortest` and `longest` that reads `plan` by seeks
// with the most runs at a cost of at most SHORT_RUNS_COST times that of runs
// of `longest`, given the key frames `keys` found.
int _seek_run_length(const SamplePlan& plan, int shortest, int longest, int max_frames, double fps,
                     double start_time, const std::vector<double>& keys, double frame_pixels,
                     double input_pixels);

// The sampled runs of `plan` read with key-frame seeks into `d`
// (deblend_seek.cpp). False when cancelled.
bool _learn_by_seeks(const std::string& ffmpeg, const std::string& src, const VideoInfo& info,
                     Deblender& d, const LearnBudget& budget, const std::atomic<bool>* cancel);

// The ffprobe command line finding the key frame at or before each of
// `times` (seconds on the file's clock) in stream `video_index`.
std::vector<std::string> _key_frame_args(const std::string& src, int video_index,
                                         const std::vector<double>& times);
// The ffmpeg command line of one reader: every run is an input of its own
// (seek, then the source's allow-listed input arguments), cut to the crop
// `rect` and to exactly `count` frames (the last frame repeated when the
// file ends first), all joined into one raw `pix_fmt` stream.
std::vector<std::string> _learn_runs_args(const std::string& src, cv::Rect rect,
                                          const std::vector<LearnRun>& runs,
                                          const std::string& pix_fmt, int video_index);

// The learning decoder's command line (exposed for tests); `pix_fmt` is the
// main pass's own raw format.
std::vector<std::string> _learn_args(const std::string& src, cv::Rect rect, const SamplePlan& plan,
                                     double fps, const std::string& pix_fmt = "yuv420p",
                                     int video_index = -1);

}  // namespace core
