// The patch's kernels, included once per vector path inside that path's own namespace by a file
// compiled for that path's instruction set, with -ffp-contract=off (no fused multiply-add). Nothing
// here may call an inline function from outside the namespace: a copy built for a wider
// instruction set could otherwise stand in for the baseline's.
//
// Needs, before inclusion: <cstdint>, <cstring>, patch/core/VectorKernels.h, `constexpr int
// doubleLanes` (doubles per register), QMV_LANE_WIDTH and QMV_PAIRS_AT_ONCE.

// Registers of the lanes a kernel uses: at most four doubles, as the lines come in fours and the
// AVX-512 build's four-double registers are as fast and twice as many (QMV_LANE_WIDTH, 2 or 4).
constexpr int laneWidth = QMV_LANE_WIDTH;
using Lanes = double __attribute__((vector_size(laneWidth * sizeof(double))));
using LaneIndices = long long __attribute__((vector_size(laneWidth * sizeof(long long))));

inline Lanes loadLanes(const double* from) noexcept
{
    Lanes v;
    std::memcpy(&v, from, sizeof v);
    return v;
}

inline void storeLanes(double* to, Lanes v) noexcept
{
    std::memcpy(to, &v, sizeof v);
}

// A square of laneWidth x laneWidth doubles turned over: register j of the result holds element j
// of every register of the input, in order. Moves values only.
inline void transpose(Lanes* rows) noexcept
{
#if QMV_LANE_WIDTH == 2
    const Lanes low = __builtin_shuffle(rows[0], rows[1], LaneIndices { 0, 2 });
    const Lanes high = __builtin_shuffle(rows[0], rows[1], LaneIndices { 1, 3 });
    rows[0] = low;
    rows[1] = high;
#else
    const Lanes t0 = __builtin_shuffle(rows[0], rows[1], LaneIndices { 0, 4, 2, 6 });
    const Lanes t1 = __builtin_shuffle(rows[0], rows[1], LaneIndices { 1, 5, 3, 7 });
    const Lanes t2 = __builtin_shuffle(rows[2], rows[3], LaneIndices { 0, 4, 2, 6 });
    const Lanes t3 = __builtin_shuffle(rows[2], rows[3], LaneIndices { 1, 5, 3, 7 });
    rows[0] = __builtin_shuffle(t0, t2, LaneIndices { 0, 1, 4, 5 });
    rows[1] = __builtin_shuffle(t1, t3, LaneIndices { 0, 1, 4, 5 });
    rows[2] = __builtin_shuffle(t0, t2, LaneIndices { 2, 3, 6, 7 });
    rows[3] = __builtin_shuffle(t1, t3, LaneIndices { 2, 3, 6, 7 });
#endif
}

// The eight-point sum and difference transform of the reverb (FdnSumDifferenceStage), on one sample
// or a register of them.
template <typename Value>
inline void sumsAndDifferences(const Value* x, const double* s, Value* y) noexcept
{
    const Value p1 = x[0] + x[1], m1 = x[0] - x[1], p2 = x[2] + x[3], m2 = x[2] - x[3];
    const Value p3 = x[4] + x[5], m3 = x[4] - x[5], p4 = x[6] + x[7], m4 = x[6] - x[7];
    const Value q1 = p1 + p2, q2 = p1 - p2, q3 = m1 + m2, q4 = m1 - m2;
    const Value r1 = p3 + p4, r2 = p3 - p4, r3 = m3 + m4, r4 = m3 - m4;
    y[6] = s[6] * (q1 + r1);
    y[1] = s[1] * (q1 - r1);
    y[5] = s[5] * (q2 + r2);
    y[4] = s[4] * (q2 - r2);
    y[2] = s[2] * (q3 + r3);
    y[3] = s[3] * (q3 - r3);
    y[7] = s[7] * (q4 + r4);
    y[0] = s[0] * (q4 - r4);
}

#if QMV_LANE_WIDTH == 2
// Two-double registers: four lines at a time as two registers side by side, one pass per four lines
// (more at once would not stay in the sixteen registers).
void runEightBiquadLines(EightBiquadLanes& lines, const double* const* inputs, double* const* outputs,
                         int64_t n) noexcept
{
    for (int line = 0; line < 8; line += 4)
    {
        Lanes a0[2], a1[2], a2[2], b1[2], b2[2], x1[2], x2[2], y1[2], y2[2];
        for (int h = 0; h < 2; ++h)
        {
            const int p = line + 2 * h;
            a0[h] = loadLanes(lines.a0 + p);
            a1[h] = loadLanes(lines.a1 + p);
            a2[h] = loadLanes(lines.a2 + p);
            b1[h] = loadLanes(lines.b1 + p);
            b2[h] = loadLanes(lines.b2 + p);
            x1[h] = loadLanes(lines.x1 + p);
            x2[h] = loadLanes(lines.x2 + p);
            y1[h] = loadLanes(lines.y1 + p);
            y2[h] = loadLanes(lines.y2 + p);
        }
        const double* in[4] = { inputs[line], inputs[line + 1], inputs[line + 2], inputs[line + 3] };
        double* out[4] = { outputs[line], outputs[line + 1], outputs[line + 2], outputs[line + 3] };
        for (int64_t i = 0; i < n; ++i)
        {
#pragma GCC unroll 2
            for (int h = 0; h < 2; ++h)
            {
                const Lanes x { in[2 * h][i], in[2 * h + 1][i] };
                const Lanes y = ((a0[h] * x + a1[h] * x1[h]) + a2[h] * x2[h]) - (b1[h] * y1[h] + b2[h] * y2[h]);
                x2[h] = x1[h];
                x1[h] = x;
                y2[h] = y1[h];
                y1[h] = y;
                out[2 * h][i] = y[0];
                out[2 * h + 1][i] = y[1];
            }
        }
        for (int h = 0; h < 2; ++h)
        {
            const int p = line + 2 * h;
            storeLanes(lines.x1 + p, x1[h]);
            storeLanes(lines.x2 + p, x2[h]);
            storeLanes(lines.y1 + p, y1[h]);
            storeLanes(lines.y2 + p, y2[h]);
        }
    }
}
#else
// Eight lines as 8 / laneWidth registers side by side: each lane is one line's own recursion, and
// the registers' recursions overlap in the processor instead of waiting on each other. The signals
// go in and out laneWidth samples at a time, turned between one register per line and one register
// per sample.
// With `multipliers` given, the outputs are the sum and difference transform of the eight lines
// (sumsAndDifferences) instead of the lines themselves.
template <bool mixed>
void runEightBiquadLinesInto(EightBiquadLanes& lines, const double* const* inputs, double* const* outputs,
                             const double* multipliers, int64_t n) noexcept
{
    constexpr int count = 8;
    constexpr int groups = count / laneWidth;
    Lanes a0[groups], a1[groups], a2[groups], b1[groups], b2[groups];
    Lanes x1[groups], x2[groups], y1[groups], y2[groups];
    for (int g = 0; g < groups; ++g)
    {
        const int first = g * laneWidth;
        a0[g] = loadLanes(lines.a0 + first);
        a1[g] = loadLanes(lines.a1 + first);
        a2[g] = loadLanes(lines.a2 + first);
        b1[g] = loadLanes(lines.b1 + first);
        b2[g] = loadLanes(lines.b2 + first);
        x1[g] = loadLanes(lines.x1 + first);
        x2[g] = loadLanes(lines.x2 + first);
        y1[g] = loadLanes(lines.y1 + first);
        y2[g] = loadLanes(lines.y2 + first);
    }
    const auto step = [&](int g, Lanes x) noexcept {
        const Lanes y = ((a0[g] * x + a1[g] * x1[g]) + a2[g] * x2[g]) - (b1[g] * y1[g] + b2[g] * y2[g]);
        x2[g] = x1[g];
        x1[g] = x;
        y2[g] = y1[g];
        y1[g] = y;
        return y;
    };

    int64_t i = 0;
    for (; i + laneWidth <= n; i += laneWidth)
    {
        // All inputs of these samples are read before any output is written: a line may work in place.
        Lanes block[count];
#pragma GCC unroll 8
        for (int k = 0; k < count; ++k)
            block[k] = loadLanes(inputs[k] + i);
#pragma GCC unroll 4
        for (int g = 0; g < groups; ++g)
        {
            Lanes* square = block + g * laneWidth;
            transpose(square);
#pragma GCC unroll 4
            for (int j = 0; j < laneWidth; ++j)
                square[j] = step(g, square[j]);
            transpose(square);
        }
        if constexpr (mixed)
        {
            Lanes mix[count];
            sumsAndDifferences(block, multipliers, mix);
#pragma GCC unroll 8
            for (int k = 0; k < count; ++k)
                storeLanes(outputs[k] + i, mix[k]);
        }
        else
        {
#pragma GCC unroll 8
            for (int k = 0; k < count; ++k)
                storeLanes(outputs[k] + i, block[k]);
        }
    }
    for (; i < n; ++i)
    {
        for (int g = 0; g < groups; ++g)
        {
            const double* const* in = inputs + g * laneWidth;
            step(g, Lanes { in[0][i], in[1][i], in[2][i], in[3][i] });
        }
        double y[count];
        for (int k = 0; k < count; ++k)
            y[k] = y1[k / laneWidth][k % laneWidth];
        if constexpr (mixed)
        {
            double mix[count];
            sumsAndDifferences(y, multipliers, mix);
            for (int k = 0; k < count; ++k)
                outputs[k][i] = mix[k];
        }
        else
        {
            for (int k = 0; k < count; ++k)
                outputs[k][i] = y[k];
        }
    }

    for (int g = 0; g < groups; ++g)
    {
        const int first = g * laneWidth;
        storeLanes(lines.x1 + first, x1[g]);
        storeLanes(lines.x2 + first, x2[g]);
        storeLanes(lines.y1 + first, y1[g]);
        storeLanes(lines.y2 + first, y2[g]);
    }
}

void runEightBiquadLines(EightBiquadLanes& lines, const double* const* inputs, double* const* outputs,
                         int64_t n) noexcept
{
    runEightBiquadLinesInto<false>(lines, inputs, outputs, nullptr, n);
}

void runEightBiquadLinesMixed(EightBiquadLanes& lines, const double* const* inputs, double* const* outputs,
                              const double* multipliers, double* const*, int64_t n) noexcept
{
    runEightBiquadLinesInto<true>(lines, inputs, outputs, multipliers, n);
}
#endif

// Filter pairs: each register holds laneWidth / 2 pairs, a pair in two neighbouring lanes. The
// signals go in and out laneWidth samples at a time (a block): each pair's two signals pass their
// matrix as whole blocks, and the block of registers (one per signal) is turned into one register
// per sample and back around the recursion. A register short of pairs repeats its last one: the
// copy computes and writes the same values, and its history is dropped.
constexpr int pairsPerRegister = laneWidth / 2;
constexpr int blockSteps = laneWidth;
static_assert((blockSteps & (blockSteps - 1)) == 0, "callers take whole blocks off with a mask");

// Which pairs of a run pass the mid/side matrices: none, all, or some (each then its own way).
enum class Matrices
{
    none,
    all,
    some
};

// masked: in blocks all through, each pair only in the blocks of its own steps (every start and end
// a whole number of blocks after `from`): in the others its lanes read silence, write nowhere and
// keep their history.
template <int registers, Matrices matrices, bool inBlocks, bool masked = false>
void runPairRegisters(FilterPairLanes& lanes, int firstPair, int count, int64_t from, int64_t steps) noexcept
{
    static_assert(inBlocks || !masked);
    constexpr int slots = registers * pairsPerRegister;
#if QMV_LANE_WIDTH == 2
    constexpr LaneIndices swapInPairs = { 1, 0 };
    constexpr LaneIndices sumThenDifference = { 0, 3 };
#else
    constexpr LaneIndices swapInPairs = { 1, 0, 3, 2 };
    constexpr LaneIndices sumThenDifference = { 0, 5, 2, 7 };
#endif
    Lanes a0[registers], a1[registers], a2[registers], b1[registers], b2[registers];
    Lanes x1[registers], x2[registers], y1[registers], y2[registers];
    LaneIndices matrixLanes[registers];
    bool around[slots];
    int64_t starts[slots];
    int64_t ends[slots];
    const double* inA[slots];
    const double* inB[slots];
    double* outA[slots];
    double* outB[slots];
    const int firstLane = 2 * firstPair;
    for (int r = 0; r < registers; ++r)
    {
        const int lane = firstLane + r * laneWidth;
        if ((r + 1) * pairsPerRegister <= count)
        {
            // A full register: its pairs' lanes lie side by side.
            a0[r] = loadLanes(lanes.a0 + lane);
            a1[r] = loadLanes(lanes.a1 + lane);
            a2[r] = loadLanes(lanes.a2 + lane);
            b1[r] = loadLanes(lanes.b1 + lane);
            b2[r] = loadLanes(lanes.b2 + lane);
            x1[r] = loadLanes(lanes.x1 + lane);
            x2[r] = loadLanes(lanes.x2 + lane);
            y1[r] = loadLanes(lanes.y1 + lane);
            y2[r] = loadLanes(lanes.y2 + lane);
            continue;
        }
        // The register's last pair repeats the run's last one.
        for (int l = 0; l < laneWidth; ++l)
        {
            const int slot = (r * laneWidth + l) / 2;
            const int source = firstLane + 2 * (slot < count ? slot : count - 1) + l % 2;
            a0[r][l] = lanes.a0[source];
            a1[r][l] = lanes.a1[source];
            a2[r][l] = lanes.a2[source];
            b1[r][l] = lanes.b1[source];
            b2[r][l] = lanes.b2[source];
            x1[r][l] = lanes.x1[source];
            x2[r][l] = lanes.x2[source];
            y1[r][l] = lanes.y1[source];
            y2[r][l] = lanes.y2[source];
        }
    }
    for (int slot = 0; slot < slots; ++slot)
    {
        const int p = firstPair + (slot < count ? slot : count - 1);
        const int r = slot / pairsPerRegister;
        const int lane = 2 * (slot % pairsPerRegister);
        matrixLanes[r][lane] = matrixLanes[r][lane + 1] = lanes.matrixAround[p] ? -1 : 0;
        around[slot] = matrices == Matrices::all || (matrices == Matrices::some && lanes.matrixAround[p]);
        starts[slot] = lanes.start[p];
        ends[slot] = lanes.end[p];
        inA[slot] = lanes.inputA[p];
        inB[slot] = lanes.inputB[p];
        outA[slot] = lanes.outputA[p];
        outB[slot] = lanes.outputB[p];
    }
    // The steps in which a register's pairs run at all: outside them its blocks would only keep
    // its history.
    [[maybe_unused]] int64_t registerFrom[registers], registerTo[registers];
    if constexpr (masked)
        for (int r = 0; r < registers; ++r)
        {
            registerFrom[r] = starts[r * pairsPerRegister];
            registerTo[r] = ends[r * pairsPerRegister];
            for (int j = 1; j < pairsPerRegister; ++j)
            {
                const int slot = r * pairsPerRegister + j;
                registerFrom[r] = starts[slot] < registerFrom[r] ? starts[slot] : registerFrom[r];
                registerTo[r] = ends[slot] > registerTo[r] ? ends[slot] : registerTo[r];
            }
        }
    Lanes gain;
    for (int lane = 0; lane < laneWidth; ++lane)
        gain[lane] = lanes.matrixGain;
    const auto recursion = [&](int r, Lanes x) noexcept {
        const Lanes y = ((a1[r] * x1[r] + a0[r] * x) + a2[r] * x2[r]) - (b2[r] * y2[r] + b1[r] * y1[r]);
        x2[r] = x1[r];
        x1[r] = x;
        y2[r] = y1[r];
        y1[r] = y;
        return y;
    };
    // One step on gathered lanes; the matrix puts the sum in a pair's first lane and first - second
    // in its second.
    const auto oneStep = [&](int64_t t) noexcept {
        for (int r = 0; r < registers; ++r)
        {
            Lanes x;
            for (int j = 0; j < pairsPerRegister; ++j)
            {
                const int slot = r * pairsPerRegister + j;
                x[2 * j] = inA[slot][t - starts[slot]];
                x[2 * j + 1] = inB[slot][t - starts[slot]];
            }
            if constexpr (matrices != Matrices::none)
            {
                const Lanes swapped = __builtin_shuffle(x, swapInPairs);
                const Lanes m = __builtin_shuffle(x + swapped, swapped - x, sumThenDifference) * gain;
                x = matrices == Matrices::all ? m : (matrixLanes[r] ? m : x);
            }
            Lanes out = recursion(r, x);
            if constexpr (matrices != Matrices::none)
            {
                const Lanes swapped = __builtin_shuffle(out, swapInPairs);
                const Lanes m = __builtin_shuffle(out + swapped, swapped - out, sumThenDifference) * gain;
                out = matrices == Matrices::all ? m : (matrixLanes[r] ? m : out);
            }
            for (int j = 0; j < pairsPerRegister; ++j)
            {
                const int slot = r * pairsPerRegister + j;
                outA[slot][t - starts[slot]] = out[2 * j];
                outB[slot][t - starts[slot]] = out[2 * j + 1];
            }
        }
    };

    const int64_t to = from + steps;
    int64_t t = from;
    for (; inBlocks && t + blockSteps <= to; t += blockSteps)
    {
#pragma GCC unroll 4
        for (int r = 0; r < registers; ++r)
        {
            if constexpr (masked)
                if (t < registerFrom[r] || t >= registerTo[r])
                    continue;
            Lanes rows[laneWidth];
            [[maybe_unused]] LaneIndices running;
            [[maybe_unused]] bool allRunning = true;
#pragma GCC unroll 2
            for (int j = 0; j < pairsPerRegister; ++j)
            {
                const int slot = r * pairsPerRegister + j;
                Lanes a, b;
                if constexpr (masked)
                {
                    const bool runs = t >= starts[slot] && t < ends[slot];
                    running[2 * j] = running[2 * j + 1] = runs ? -1 : 0;
                    allRunning = allRunning && runs;
                    a = runs ? loadLanes(inA[slot] + (t - starts[slot])) : Lanes {};
                    b = runs ? loadLanes(inB[slot] + (t - starts[slot])) : Lanes {};
                }
                else
                {
                    a = loadLanes(inA[slot] + (t - starts[slot]));
                    b = loadLanes(inB[slot] + (t - starts[slot]));
                }
                rows[2 * j] = around[slot] ? (a + b) * gain : a;
                rows[2 * j + 1] = around[slot] ? (a - b) * gain : b;
            }
            [[maybe_unused]] const Lanes kept[4] = { x1[r], x2[r], y1[r], y2[r] };
            transpose(rows);
#pragma GCC unroll 4
            for (int k = 0; k < laneWidth; ++k)
                rows[k] = recursion(r, rows[k]);
            transpose(rows);
            if constexpr (masked)
            {
                if (!allRunning)
                {
                    x1[r] = running ? x1[r] : kept[0];
                    x2[r] = running ? x2[r] : kept[1];
                    y1[r] = running ? y1[r] : kept[2];
                    y2[r] = running ? y2[r] : kept[3];
                }
            }
#pragma GCC unroll 2
            for (int j = 0; j < pairsPerRegister; ++j)
            {
                const int slot = r * pairsPerRegister + j;
                if constexpr (masked)
                    if (t < starts[slot] || t >= ends[slot])
                        continue;
                const Lanes a = rows[2 * j];
                const Lanes b = rows[2 * j + 1];
                storeLanes(outA[slot] + (t - starts[slot]), around[slot] ? (a + b) * gain : a);
                storeLanes(outB[slot] + (t - starts[slot]), around[slot] ? (a - b) * gain : b);
            }
        }
    }
    if constexpr (!masked)
        for (; t < to; ++t)
            oneStep(t);

    for (int r = 0; r < registers; ++r)
    {
        const int lane = firstLane + r * laneWidth;
        if ((r + 1) * pairsPerRegister <= count)
        {
            storeLanes(lanes.x1 + lane, x1[r]);
            storeLanes(lanes.x2 + lane, x2[r]);
            storeLanes(lanes.y1 + lane, y1[r]);
            storeLanes(lanes.y2 + lane, y2[r]);
            continue;
        }
        for (int l = 0; l < 2 * count - r * laneWidth; ++l)
        {
            lanes.x1[lane + l] = x1[r][l];
            lanes.x2[lane + l] = x2[r][l];
            lanes.y1[lane + l] = y1[r][l];
            lanes.y2[lane + l] = y2[r][l];
        }
    }
}

template <int registers, bool inBlocks, bool masked>
void runPairRegisters(FilterPairLanes& lanes, int firstPair, int count, int64_t from, int64_t steps) noexcept
{
    int around = 0;
    for (int p = firstPair; p < firstPair + count; ++p)
        around += lanes.matrixAround[p] ? 1 : 0;
    if (around == 0)
        runPairRegisters<registers, Matrices::none, inBlocks, masked>(lanes, firstPair, count, from, steps);
    else if (around == count)
        runPairRegisters<registers, Matrices::all, inBlocks, masked>(lanes, firstPair, count, from, steps);
    else
        runPairRegisters<registers, Matrices::some, inBlocks, masked>(lanes, firstPair, count, from, steps);
}

// Up to QMV_PAIRS_AT_ONCE pairs in one loop, in blocks of laneWidth steps or one step at a time.
template <bool inBlocks, bool masked = false>
void runFilterPairs(FilterPairLanes& lanes, int firstPair, int count, int64_t from, int64_t steps) noexcept
{
    if (count <= 0 || steps <= 0)
        return;
    switch ((count + pairsPerRegister - 1) / pairsPerRegister)
    {
        case 1:
            return runPairRegisters<1, inBlocks, masked>(lanes, firstPair, count, from, steps);
#if QMV_PAIRS_AT_ONCE / QMV_LANE_WIDTH * 2 >= 2
        case 2:
            return runPairRegisters<2, inBlocks, masked>(lanes, firstPair, count, from, steps);
#endif
#if QMV_PAIRS_AT_ONCE / QMV_LANE_WIDTH * 2 >= 3
        case 3:
            return runPairRegisters<3, inBlocks, masked>(lanes, firstPair, count, from, steps);
#endif
#if QMV_PAIRS_AT_ONCE / QMV_LANE_WIDTH * 2 >= 4
        case 4:
            return runPairRegisters<4, inBlocks, masked>(lanes, firstPair, count, from, steps);
#endif
        default:
            return;
    }
}

// Steps of the pairs where not all of them run: one pair after the other, each over the steps of the
// range it runs, its two lanes in one two-double register (what the wider registers' lanes
// compute). A pair reads what an earlier one wrote at an earlier step, and writes what an earlier
// one read at an earlier step: the earlier pairs' whole range is done first.
void stepFilterPairs(FilterPairLanes& lanes, int firstPair, int count, int64_t from, int64_t steps) noexcept
{
    using Pair = double __attribute__((vector_size(2 * sizeof(double))));
    const Pair gain = { lanes.matrixGain, lanes.matrixGain };
    for (int p = firstPair; p < firstPair + count; ++p)
    {
        const int64_t first = from > lanes.start[p] ? from : lanes.start[p];
        const int64_t last = from + steps < lanes.end[p] ? from + steps : lanes.end[p];
        if (first >= last)
            continue;
        const int l = 2 * p;
        const Pair a0 = { lanes.a0[l], lanes.a0[l + 1] }, a1 = { lanes.a1[l], lanes.a1[l + 1] };
        const Pair a2 = { lanes.a2[l], lanes.a2[l + 1] }, b1 = { lanes.b1[l], lanes.b1[l + 1] };
        const Pair b2 = { lanes.b2[l], lanes.b2[l + 1] };
        Pair x1 = { lanes.x1[l], lanes.x1[l + 1] }, x2 = { lanes.x2[l], lanes.x2[l + 1] };
        Pair y1 = { lanes.y1[l], lanes.y1[l + 1] }, y2 = { lanes.y2[l], lanes.y2[l + 1] };
        const bool around = lanes.matrixAround[p];
        const double* inA = lanes.inputA[p];
        const double* inB = lanes.inputB[p];
        double* outA = lanes.outputA[p];
        double* outB = lanes.outputB[p];
        for (int64_t i = first - lanes.start[p]; i < last - lanes.start[p]; ++i)
        {
            const double a = inA[i], b = inB[i];
            const Pair x = around ? Pair { a + b, a - b } * gain : Pair { a, b };
            const Pair y = ((a1 * x1 + a0 * x) + a2 * x2) - (b2 * y2 + b1 * y1);
            x2 = x1;
            x1 = x;
            y2 = y1;
            y1 = y;
            const Pair out = around ? Pair { y[0] + y[1], y[0] - y[1] } * gain : y;
            outA[i] = out[0];
            outB[i] = out[1];
        }
        lanes.x1[l] = x1[0];
        lanes.x1[l + 1] = x1[1];
        lanes.x2[l] = x2[0];
        lanes.x2[l + 1] = x2[1];
        lanes.y1[l] = y1[0];
        lanes.y1[l + 1] = y1[1];
        lanes.y2[l] = y2[0];
        lanes.y2[l + 1] = y2[1];
    }
}

// A delay line's settled read over consecutive slots: out[i] = gain (slots[i] + (slots[i + 1] -
// slots[i]) fraction), and with a write, written[i] = in[i] alongside.
void readDelayRun(const double* __restrict slots, double* __restrict out, int64_t n, double fraction,
                  double gain) noexcept
{
    for (int64_t i = 0; i < n; ++i)
        out[i] = gain * (slots[i] + (slots[i + 1] - slots[i]) * fraction);
}

void readDelayRunWriting(const double* __restrict slots, double* __restrict out, const double* __restrict in,
                         double* __restrict written, int64_t n, double fraction, double gain) noexcept
{
    for (int64_t i = 0; i < n; ++i)
    {
        out[i] = gain * (slots[i] + (slots[i + 1] - slots[i]) * fraction);
        written[i] = in[i];
    }
}

// Whole-width registers for loops whose samples do not depend on each other.
using Wide = double __attribute__((vector_size(doubleLanes * sizeof(double))));

inline Wide loadWide(const double* from) noexcept
{
    Wide v;
    std::memcpy(&v, from, sizeof v);
    return v;
}

inline void storeWide(double* to, Wide v) noexcept
{
    std::memcpy(to, &v, sizeof v);
}

void mixSumsAndDifferences(const double* const* x, double* const* y, const double* multipliers, int64_t n) noexcept
{
    int64_t i = 0;
    for (; i + doubleLanes <= n; i += doubleLanes)
    {
        Wide in[8], out[8];
        for (int k = 0; k < 8; ++k)
            in[k] = loadWide(x[k] + i);
        sumsAndDifferences(in, multipliers, out);
        for (int k = 0; k < 8; ++k)
            storeWide(y[k] + i, out[k]);
    }
    for (; i < n; ++i)
    {
        double in[8], out[8];
        for (int k = 0; k < 8; ++k)
            in[k] = x[k][i];
        sumsAndDifferences(in, multipliers, out);
        for (int k = 0; k < 8; ++k)
            y[k][i] = out[k];
    }
}

#if QMV_LANE_WIDTH == 2
// Two-double registers: the lines into `filtered`, then the transform (the registers would not hold
// the eight lines and the transform together).
void runEightBiquadLinesMixed(EightBiquadLanes& lines, const double* const* inputs, double* const* outputs,
                              const double* multipliers, double* const* filtered, int64_t n) noexcept
{
    runEightBiquadLines(lines, inputs, filtered, n);
    mixSumsAndDifferences(filtered, outputs, multipliers, n);
}
#endif

// The same transform of x = a + (b + c), line by line, each sum formed as it is read.
void mixSumsAndDifferencesOfSums(const double* const* a, const double* const* b, const double* const* c,
                                 double* const* y, const double* multipliers, int64_t n) noexcept
{
    int64_t i = 0;
    for (; i + doubleLanes <= n; i += doubleLanes)
    {
        Wide in[8], out[8];
        for (int k = 0; k < 8; ++k)
            in[k] = loadWide(a[k] + i) + (loadWide(b[k] + i) + loadWide(c[k] + i));
        sumsAndDifferences(in, multipliers, out);
        for (int k = 0; k < 8; ++k)
            storeWide(y[k] + i, out[k]);
    }
    for (; i < n; ++i)
    {
        double in[8], out[8];
        for (int k = 0; k < 8; ++k)
            in[k] = a[k][i] + (b[k][i] + c[k][i]);
        sumsAndDifferences(in, multipliers, out);
        for (int k = 0; k < 8; ++k)
            y[k][i] = out[k];
    }
}

// The reverb's eight lines to its four outputs (FdnOutputMix).
template <typename Value>
inline void mixOutputs(const Value* x, double factor, Value* o) noexcept
{
    const Value sum = ((((((x[1] + x[0]) + x[4]) + x[5]) + x[3]) + x[2]) + x[6]) + x[7];
    const Value m = factor * sum;
    o[0] = (x[1] + m) + x[7];
    o[1] = (x[0] + x[4]) + m;
    o[3] = (x[5] + m) + x[2];
    o[2] = x[3] + m;
}

void mixLinesToOutputs(const double* const* x, double* const* o, double factor, int64_t n) noexcept
{
    int64_t i = 0;
    for (; i + doubleLanes <= n; i += doubleLanes)
    {
        Wide in[8], out[4];
        for (int k = 0; k < 8; ++k)
            in[k] = loadWide(x[k] + i);
        mixOutputs(in, factor, out);
        for (int k = 0; k < 4; ++k)
            storeWide(o[k] + i, out[k]);
    }
    for (; i < n; ++i)
    {
        double in[8], out[4];
        for (int k = 0; k < 8; ++k)
            in[k] = x[k][i];
        mixOutputs(in, factor, out);
        for (int k = 0; k < 4; ++k)
            o[k][i] = out[k];
    }
}

// The same of the lines x = sums + gains inputs, each formed as it is read.
void mixScaledSumsToOutputs(const double* const* sums, const double* const* inputs, const double* gains,
                            double* const* o, double factor, int64_t n) noexcept
{
    int64_t i = 0;
    for (; i + doubleLanes <= n; i += doubleLanes)
    {
        Wide in[8], out[4];
        for (int k = 0; k < 8; ++k)
            in[k] = loadWide(sums[k] + i) + gains[k] * loadWide(inputs[k] + i);
        mixOutputs(in, factor, out);
        for (int k = 0; k < 4; ++k)
            storeWide(o[k] + i, out[k]);
    }
    for (; i < n; ++i)
    {
        double in[8], out[4];
        for (int k = 0; k < 8; ++k)
            in[k] = sums[k][i] + gains[k] * inputs[k][i];
        mixOutputs(in, factor, out);
        for (int k = 0; k < 4; ++k)
            o[k][i] = out[k];
    }
}

void scaleLines(const double* const* inputs, double* const* outputs, const double* gains, int lines,
                int64_t n) noexcept
{
    for (int k = 0; k < lines; ++k)
    {
        const double* in = inputs[k];
        double* out = outputs[k];
        const double gain = gains[k];
        for (int64_t i = 0; i < n; ++i)
            out[i] = gain * in[i];
    }
}

void addScaledLines(const double* const* inputs, double* const* sums, const double* gains, int lines,
                    int64_t n) noexcept
{
    for (int k = 0; k < lines; ++k)
    {
        const double* in = inputs[k];
        double* sum = sums[k];
        const double gain = gains[k];
        for (int64_t i = 0; i < n; ++i)
            sum[i] = sum[i] + gain * in[i];
    }
}

extern const Kernels table;
const Kernels table = { &runEightBiquadLines, &runEightBiquadLinesMixed, QMV_PAIRS_AT_ONCE,   blockSteps,
                        &runFilterPairs<true>, &runFilterPairs<false>, &runFilterPairs<true, true>,
                        &stepFilterPairs,
                        &readDelayRun,         &readDelayRunWriting,
                        &mixSumsAndDifferences, &mixSumsAndDifferencesOfSums, &mixLinesToOutputs, &mixScaledSumsToOutputs,   &scaleLines,
                        &addScaledLines };
