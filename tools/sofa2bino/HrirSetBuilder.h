#pragma once

#include "SofaSource.h"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

/** A speaker direction as the renderer's layout table stores it, in degrees (azimuth negative
    for the first, left, speaker of each pair; the renderer turns the sign). */
struct LayoutDirection
{
    float azimuthDegrees;
    float elevationDegrees;
};

/** The six speakers of each of the renderer's nine layouts (SPHERE x CONTOUR). */
const std::vector<LayoutDirection>& layoutDirections();

/** The grid cells the renderer looks up for a speaker: it mirrors every direction onto the left
    half (|azimuth|); the right-hand mirror is the cell a renderer without that fold would use. */
std::array<std::uint64_t, 2> layoutCells(const LayoutDirection& direction);

/** Grid cell -> nearest of the given directions by great-circle distance. Exact ties (a cell
    half-way between two measured elevations) go to the direction farther from the horizontal
    plane, so a speaker placed slightly above or below stays off the horizon; remaining ties go
    to the earlier direction. Then each direction's own cell (by matkit::sph2idx, the plug-in's
    cell code) points at that direction. */
std::vector<std::int32_t> buildDirectionTable(const std::vector<double>& azimuthDegrees,
                                              const std::vector<double>& elevationDegrees);

/** Rows of a measured set that go into a ".bino" set, with the table over those rows. */
struct SetSelection
{
    std::vector<std::size_t> rows; // measured directions, in file order
    std::vector<std::int32_t> table;
};

/** Every measured direction. */
SetSelection selectAllDirections(const MeasuredSet& set, const std::vector<std::int32_t>& fullTable);

/** Only what the layouts look up, on both sides, plus each ear's peak direction (the reader
    normalises each side by its peak over the rows present). Throws std::runtime_error if the
    smaller set would give any layout direction another measurement than the full set does. */
SetSelection selectLayoutDirections(const MeasuredSet& set, const std::vector<std::int32_t>& fullTable);

/** The ".bino" bytes of a selection, scrambled flag 0. */
std::string serialiseSet(const MeasuredSet& set, const SetSelection& selection);

/** Reads bytes back with the plug-in's reader and checks; throws std::runtime_error when rejected. */
void verifySet(const std::string& bytes, const MeasuredSet& set, const SetSelection& selection);
