// The patch's kernels, included once per vector path inside that path's own namespace by a file
// compiled for that path's instruction set, with -ffp-contract=off (no fused multiply-add). Nothing
// here may call an inline function from outside the namespace: a copy built for a wider
// instruction set could otherwise stand in for the baseline's.
//
// Needs, before inclusion: <cstdint>, <cstring>, patch/core/VectorKernels.h, `constexpr int
// doubleLanes` (doubles per register) and QMV_LANE_WIDTH.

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

#if QMV_LANE_WIDTH == 2
// Two-double registers: four lines at a time as two registers side by side, one pass per four lines
// (more at once would not stay in the sixteen registers).
void runEightBiquadLines(const double* const* coefficients, BiquadHistory* histories, const double* const* inputs,
                         double* const* outputs, int64_t n) noexcept
{
    for (int line = 0; line < 8; line += 4)
    {
        Lanes a0[2], a1[2], a2[2], b1[2], b2[2], x1[2], x2[2], y1[2], y2[2];
        for (int h = 0; h < 2; ++h)
        {
            const int p = line + 2 * h, q = p + 1;
            a0[h] = Lanes { coefficients[p][0], coefficients[q][0] };
            a1[h] = Lanes { coefficients[p][1], coefficients[q][1] };
            a2[h] = Lanes { coefficients[p][2], coefficients[q][2] };
            b1[h] = Lanes { coefficients[p][3], coefficients[q][3] };
            b2[h] = Lanes { coefficients[p][4], coefficients[q][4] };
            x1[h] = Lanes { histories[p].x1, histories[q].x1 };
            x2[h] = Lanes { histories[p].x2, histories[q].x2 };
            y1[h] = Lanes { histories[p].y1, histories[q].y1 };
            y2[h] = Lanes { histories[p].y2, histories[q].y2 };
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
            const int p = line + 2 * h, q = p + 1;
            histories[p] = { x1[h][0], x2[h][0], y1[h][0], y2[h][0] };
            histories[q] = { x1[h][1], x2[h][1], y1[h][1], y2[h][1] };
        }
    }
}
#else
// Eight lines as 8 / laneWidth registers side by side: each lane is one line's own recursion, and
// the registers' recursions overlap in the processor instead of waiting on each other. The signals
// go in and out laneWidth samples at a time, turned between one register per line and one register
// per sample.
void runEightBiquadLines(const double* const* coefficients, BiquadHistory* histories, const double* const* inputs,
                         double* const* outputs, int64_t n) noexcept
{
    constexpr int lines = 8;
    constexpr int groups = lines / laneWidth;
    Lanes a0[groups], a1[groups], a2[groups], b1[groups], b2[groups];
    Lanes x1[groups], x2[groups], y1[groups], y2[groups];
    for (int k = 0; k < lines; ++k)
    {
        const int g = k / laneWidth;
        const int lane = k % laneWidth;
        a0[g][lane] = coefficients[k][0];
        a1[g][lane] = coefficients[k][1];
        a2[g][lane] = coefficients[k][2];
        b1[g][lane] = coefficients[k][3];
        b2[g][lane] = coefficients[k][4];
        x1[g][lane] = histories[k].x1;
        x2[g][lane] = histories[k].x2;
        y1[g][lane] = histories[k].y1;
        y2[g][lane] = histories[k].y2;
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
        Lanes block[lines];
#pragma GCC unroll 8
        for (int k = 0; k < lines; ++k)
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
#pragma GCC unroll 8
        for (int k = 0; k < lines; ++k)
            storeLanes(outputs[k] + i, block[k]);
    }
    for (; i < n; ++i)
    {
        for (int g = 0; g < groups; ++g)
        {
            const double* const* in = inputs + g * laneWidth;
            step(g, Lanes { in[0][i], in[1][i], in[2][i], in[3][i] });
        }
        for (int k = 0; k < lines; ++k)
            outputs[k][i] = y1[k / laneWidth][k % laneWidth];
    }

    for (int k = 0; k < lines; ++k)
    {
        const int g = k / laneWidth;
        const int lane = k % laneWidth;
        histories[k] = { x1[g][lane], x2[g][lane], y1[g][lane], y2[g][lane] };
    }
}
#endif

extern const Kernels table;
const Kernels table = { &runEightBiquadLines };
