/*
 * Computes vector length, distance and normalisation in float32, and writes vectors in their "(x,
 * y)" and "(x, y, z)" text forms through append_text.
 */
#include "engine/math.h"

#include <cmath>

#include "engine/format.h"

namespace tamrik {

f32 length(vec2 v) { return std::sqrt(v.x * v.x + v.y * v.y); }

// Same value as length(b - a), but the differences are formed directly.
f32 distance(vec2 a, vec2 b) {
    const f32 dx = b.x - a.x;
    const f32 dy = b.y - a.y;
    return std::sqrt(dx * dx + dy * dy);
}

vec2 tamrik_normalize(vec2 v, f32 epsilon, vec2 fallback) {
    const f32 len = length(v);
    // Example: (3, 4) has length 5 and reciprocal 0.2, giving (0.6, 0.8). A NaN length fails this
    // test, so it yields NaN components rather than the fallback.
    if (len <= epsilon) return fallback;
    const f32 r = 1.0f / len;
    return vec2{v.x * r, v.y * r};
}

namespace {

// Shared by the four two-field types so that all of them print the same "(x, y)" form.
template <typename T>
void append_pair(Text_Builder& builder, T x, T y) {
    builder.append('(');
    append_text(builder, x);
    builder.append(", ");
    append_text(builder, y);
    builder.append(')');
}

}  // namespace

void append_text(Text_Builder& builder, vec2 value) { append_pair(builder, value.x, value.y); }
void append_text(Text_Builder& builder, vec2l value) { append_pair(builder, value.x, value.y); }
void append_text(Text_Builder& builder, world_tile value) { append_pair(builder, value.x, value.y); }
void append_text(Text_Builder& builder, chunk_key value) { append_pair(builder, value.x, value.y); }

void append_text(Text_Builder& builder, vec3 value) {
    builder.append('(');
    append_text(builder, value.x);
    builder.append(", ");
    append_text(builder, value.y);
    builder.append(", ");
    append_text(builder, value.z);
    builder.append(')');
}

}  // namespace tamrik
