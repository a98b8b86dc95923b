// The two marker shapes, as point lists in µm about the origin.
#pragma once

#include <array>

namespace vantrel::lvs {

struct Point {
    double x;
    double y;
};

// Two arrows on the x axis whose tips meet at the origin, 16 by 4 µm.
inline constexpr std::array<Point, 14> double_arrow_points{{
    {0, 0}, {2, 2}, {2, 1.5}, {8, 1.5}, {8, -1.5}, {2, -1.5}, {2, -2},
    {0, 0}, {-2, -2}, {-2, -1.5}, {-8, -1.5}, {-8, 1.5}, {-2, 1.5}, {-2, 2},
}};

// An arrow from the origin to (length, 0). The steps are kept as written: the shaft is the
// length minus the head, which differs in the last bits from 0.7 times the length (this file
// is built without floating-point contraction for the same reason).
inline std::array<Point, 7> standard_arrow_points(double length) {
    double head_length = 0.3 * length;
    double shaft_length = length - head_length;
    double half_width = 0.15 * length;
    double shaft_half_width = half_width / 2;
    return {{
        {0, -shaft_half_width},
        {shaft_length, -shaft_half_width},
        {shaft_length, -half_width},
        {length, 0},
        {shaft_length, half_width},
        {shaft_length, shaft_half_width},
        {0, shaft_half_width},
    }};
}

}  // namespace vantrel::lvs
