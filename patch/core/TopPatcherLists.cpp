/*
 * Supplies constant data: the number lists that the "SPHERE" and "CONTOUR" tables hold for their
 * values 0, 1 and 2. Each list is a named array private to this source, stored() pairs it with its
 * length, and topPatcherListContents gathers the pairs into one row per table, the only name
 * visible outside. Nothing is computed or copied at run time: rows point straight at the arrays,
 * which live as long as the program, so readers may keep the pointers.
 */
#include "patch/core/TopPatcherLists.h"

namespace Runtime
{

namespace
{
// The array has no stated size, so its length follows from the numbers given and items can be
// added or dropped without touching a count. The digits ending a name are the values that use the
// list: c6_01 serves 0 and 1, c6_2 serves 2, and "_all" serves all three.
#define QMV_LIST(name, ...) const double name[] = { __VA_ARGS__ };

// "SPHERE": the limiter, the mid/side filter stages and the extract stages of the output chain.
QMV_LIST(s1_0, 11.5, -0.1, 3, -0.2, 5, 300, 0)
QMV_LIST(s1_1, 12.4, -0.1, 3, -0.2, 5, 400, 0)
QMV_LIST(s1_2, 12.9, -0.1, 3, -0.2, 5, 600, 0)
QMV_LIST(s10_0, 2, 4, 150, -0.3, 3, 4, 150, 0, 3)
QMV_LIST(s10_1, 2, 4, 150, -0.7, 3, 4, 150, -0.3, 3)
QMV_LIST(s10_2, 2, 4, 150, -1, 3, 4, 150, -1, 3)
QMV_LIST(s_all, 2, 4, 5500, 0.283465, 0.7, 4, 7000, 0.3, 0.5)
QMV_LIST(s2_0, 2, 1, 1, 4800, 1, -26, 3, 6, 15, 0.4, -1, 1, 6700, 1, -26, 1, 5, 15, 0.9, -1)
QMV_LIST(s2_1, 2, 1, 1, 4500, 1, -26, 3, 6, 17.5, 0.5, -1, 1, 6500, 1, -26, 1, 5, 17.5, 1.1, -1)
QMV_LIST(s2_2, 2, 1, 1, 4000, 1, -26, 3, 6, 20, 0.6, -1, 1, 6000, 1, -26, 2, 4, 20, 1.2, -1)
QMV_LIST(s3_0, 2, 1, 0, 150, 1, -12, 60, 300, 3, 0.3, -1, 0, 300, 1, -16, 30, 150, 3, 0.5, -1)
QMV_LIST(s3_1, 2, 1, 0, 150, 1, -12, 60, 300, 3.15, 0.5, -1, 0, 300, 1, -16, 30, 150, 3.15, 0.7, -1)
QMV_LIST(s3_2, 2, 1, 0, 150, 1, -15, 60, 300, 3.3, 0.7, -1, 0, 300, 1, -16, 30, 150, 3.3, 0.9, -1)
QMV_LIST(s4_0, 2, 4, 3880, 3.2, 2.698819, 6, 12000, 2, 1.25)
QMV_LIST(s4_1, 2, 4, 4140, 1.2, 4, 6, 10000, 2.984252, 0.9)
QMV_LIST(s4_2, 2, 4, 3300, 0, 0.75, 6, 14000, 2.4, 0.704331)
QMV_LIST(s5_0, 2, 4, 2530, -1, 1.701575, 4, 2000, 0, 1)
QMV_LIST(s5_1, 2, 4, 2440, 2.2, 2.688189, 4, 2000, 0, 1)
QMV_LIST(s5_2, 2, 4, 1436, 2.2, 4, 4, 2000, 0, 1)
QMV_LIST(s6_0, 2, 4, 1530, 1.3, 2.701575, 4, 1000, 0, 1)
QMV_LIST(s6_1, 2, 4, 1170, -1.700787, 1.766142, 4, 1000, 0, 1)
QMV_LIST(s6_2, 2, 4, 933, -1, 1.701575, 4, 1000, 0, 1)
QMV_LIST(s7_0, 2, 4, 950, 4.5, 1, 4, 500, 0, 1)
QMV_LIST(s7_1, 2, 4, 670, 4, 1.2, 4, 500, 0, 1.3)
QMV_LIST(s7_2, 2, 4, 428, 3.6, 2.2, 4, 428, 1.4, 1.4)
QMV_LIST(s8_0, 2, 6, 10000, 1.5, 1, 6, 4500, 2.5, 1)
QMV_LIST(s8_1, 2, 6, 10000, 1, 1, 6, 4500, 2.5, 1)
QMV_LIST(s8_2, 2, 6, 9000, 1.5, 1, 6, 3500, 3, 0.9)
QMV_LIST(s9_0, 2, 5, 350, -3.5, 0.5, 5, 90, 0, 1)
QMV_LIST(s9_1, 2, 5, 195, -3.5, 0.7, 5, 75, 0, 1)
QMV_LIST(s9_2, 2, 5, 145, -3.3, 1, 5, 50, 0, 1)

// "CONTOUR": early reflections, reverb filters, the ear-pair stages and the mix gains.
QMV_LIST(c6_01, 5, 30, 1.5)
QMV_LIST(c6_2, 3, 35, 1.3)
QMV_LIST(c5_01, 5000, 1500, 1)
QMV_LIST(c5_2, 5500, 1700, 1)
QMV_LIST(c4_0, -7.7, 0, 3)
QMV_LIST(c4_12, -7, 0, 3)
QMV_LIST(c2_0, -55, -30, 5, 100)
QMV_LIST(c2_1, -39, -20, 8, 100)
QMV_LIST(c2_2, -35, -5, 33, 100)
QMV_LIST(c1_0, 1, 4, 900, 0, 1.5, 4, 900, 0, 1.5)
QMV_LIST(c1_12, 1, 4, 4582.362305, 0, 1, 4, 4582.362305, 0, 1)
QMV_LIST(c12_0, 1, 5, 75, -3.5, 1, 5, 75, -3.5, 1)
QMV_LIST(c12_1, 1, 5, 75, 0, 0.5, 5, 75, 0, 0.5)
QMV_LIST(c12_2, 1, 5, 75, 1.5, 1, 5, 75, 1.5, 1)
QMV_LIST(c11_0, 1, 6, 5000, -16.866142, 0.75, 6, 5000, -16.866142, 0.75)
QMV_LIST(c11_1, 1, 6, 7000, -7.5, 0.7, 6, 7000, -7.5, 0.7)
QMV_LIST(c11_2, 1, 6, 7500, -9, 0.5, 6, 7500, -9, 0.5)
QMV_LIST(c3_all, 0, 0)
QMV_LIST(c_all, 0)
QMV_LIST(delay_0, 0, 12000, 0.354813)
QMV_LIST(delay_1, 0, 12000, 0.501187)
QMV_LIST(delay_2, 0, 12000, 0.707946)
QMV_LIST(c8_01, 1, 5, 100, -16, 1, 5, 100, -16, 1)
QMV_LIST(c8_2, 1, 5, 100, -11.76378, 1, 5, 100, -11.76378, 1)
QMV_LIST(c7_all, 1, 6, 6000, -18, 1, 6, 6000, -18, 1)

#undef QMV_LIST

template <uint64_t N>
constexpr StoredModeList stored(const double (&items)[N])
{
    // N is deduced from the array reference; a plain pointer parameter would lose it. s1_0 has
    // seven numbers and becomes { s1_0, 7 }, c_all becomes { c_all, 1 }.
    return { items, N };
}
} // namespace

// A row's position is its key and must match the TopPatcher::Table enumerator; the number in the
// name plays no part. "s[10]" is row 1 because tableS10 is 1, and "c[6]" is row 11, where
// firstContourTable begins. Moving a row hands its lists to another table, and with the size fixed
// at 24 a dropped row still compiles, leaving a null last entry. "c[10]" and "c[9]" point at the
// same three delay arrays, so an edit to delay_1 changes both.
const ModeListContents topPatcherListContents[24] = {
    { "s[1]", { stored(s1_0), stored(s1_1), stored(s1_2) } },
    { "s[10]", { stored(s10_0), stored(s10_1), stored(s10_2) } },
    { "s", { stored(s_all), stored(s_all), stored(s_all) } },
    { "s[2]", { stored(s2_0), stored(s2_1), stored(s2_2) } },
    { "s[3]", { stored(s3_0), stored(s3_1), stored(s3_2) } },
    { "s[4]", { stored(s4_0), stored(s4_1), stored(s4_2) } },
    { "s[5]", { stored(s5_0), stored(s5_1), stored(s5_2) } },
    { "s[6]", { stored(s6_0), stored(s6_1), stored(s6_2) } },
    { "s[7]", { stored(s7_0), stored(s7_1), stored(s7_2) } },
    { "s[8]", { stored(s8_0), stored(s8_1), stored(s8_2) } },
    { "s[9]", { stored(s9_0), stored(s9_1), stored(s9_2) } },
    { "c[6]", { stored(c6_01), stored(c6_01), stored(c6_2) } },
    { "c[5]", { stored(c5_01), stored(c5_01), stored(c5_2) } },
    { "c[4]", { stored(c4_0), stored(c4_12), stored(c4_12) } },
    { "c[2]", { stored(c2_0), stored(c2_1), stored(c2_2) } },
    { "c[1]", { stored(c1_0), stored(c1_12), stored(c1_12) } },
    { "c[12]", { stored(c12_0), stored(c12_1), stored(c12_2) } },
    { "c[11]", { stored(c11_0), stored(c11_1), stored(c11_2) } },
    { "c[3]", { stored(c3_all), stored(c3_all), stored(c3_all) } },
    { "c", { stored(c_all), stored(c_all), stored(c_all) } },
    { "c[10]", { stored(delay_0), stored(delay_1), stored(delay_2) } },
    { "c[8]", { stored(c8_01), stored(c8_01), stored(c8_2) } },
    { "c[7]", { stored(c7_all), stored(c7_all), stored(c7_all) } },
    { "c[9]", { stored(delay_0), stored(delay_1), stored(delay_2) } },
};

} // namespace Runtime
