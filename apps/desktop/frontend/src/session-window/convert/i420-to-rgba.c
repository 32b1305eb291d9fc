// Converts rows of an I420 picture into opaque RGBA, scaled to any size with
// bilinear filtering, for the session window's canvas. Compiled to
// WebAssembly with 128-bit SIMD (see wasm-plugin.ts); the page's engine has
// no GPU and converts pictures it is asked to draw slowly, so the page does
// it here and hands the canvas finished pixels.
//
// Freestanding: no C library. Every buffer lives in the module's memory,
// laid out by the page (picture-converter.ts); nothing here allocates.
//
// Fixed point throughout: filter weights and colour coefficients in 1/64.
// The page computes the column tables (which source columns, with which
// weight, feed each output column) and the colour coefficients of the
// picture's matrix and range; the rows are mapped here.

#include <stdint.h>
#include <wasm_simd128.h>

typedef uint8_t u8;
typedef int32_t i32;

extern unsigned char __heap_base;

// Where the page may start laying out its buffers.
__attribute__((export_name("heap_base"))) unsigned heap_base(void) { return (unsigned)&__heap_base; }

// One picture's conversion: set once per geometry by the page.
typedef struct {
    // The source planes.
    const u8* y;
    const u8* u;
    const u8* v;
    i32 y_stride, u_stride, v_stride;
    i32 src_w, src_h;  // luma size; chroma is half of it, rounded up
    // The output: dst_w × dst_h pixels of 4 bytes, row after row.
    u8* out;
    i32 dst_w, dst_h;
    // Per output column: the two source columns and the second one's weight
    // (0..64), for luma and for chroma.
    const i32* luma_x0;
    const i32* luma_x1;
    const i32* luma_wx;
    const i32* chroma_x0;
    const i32* chroma_x1;
    const i32* chroma_wx;
    // Scratch rows, each at least src_w + 16 (vertical) or dst_w + 16
    // (horizontal) bytes.
    u8* vy;
    u8* vu;
    u8* vv;
    u8* hy;
    u8* hu;
    u8* hv;
    // Colour: r = cy·(Y − y_offset) + crv·V', g = cy·(Y − y_offset) − cgu·U' − cgv·V',
    // b = cy·(Y − y_offset) + cbu·U', with U' = U − 128, V' = V − 128, all in 1/64.
    i32 cy, y_offset, crv, cgu, cgv, cbu;
} Job;

// Row `r` of `n` output rows over `size` source rows, in source rows and a
// weight of the next one (0..64): the centre of the output row mapped back
// onto the source. The same mapping serves the chroma rows: a chroma row's
// centre lies between its two luma rows, which is where centres fall when
// the plane of half the height is mapped alike.
static void map_row(i32 r, i32 n, i32 size, i32* row, i32* weight) {
    // (r + 0.5) · size / n − 0.5, in 1/64.
    const int64_t num = (int64_t)(2 * r + 1) * size * 64 - (int64_t)n * 64;
    int64_t pos = num >= 0 ? num / (2 * n) : -((-num + 2 * n - 1) / (2 * n));
    if (pos < 0) pos = 0;
    if (pos >= (int64_t)(size - 1) * 64) {
        *row = size - 1;
        *weight = 0;
        return;
    }
    *row = (i32)(pos >> 6);
    *weight = (i32)(pos & 63);
}

// dst[i] = a[i] + (b[i] − a[i]) · w / 64, rounded, for `n` bytes (SIMD over
// 16 bytes at a time: the scratch rows and source planes are padded).
static void blend_rows(u8* dst, const u8* a, const u8* b, i32 w, i32 n) {
    if (w == 0) {
        for (i32 i = 0; i < n; i += 16) wasm_v128_store(dst + i, wasm_v128_load(a + i));
        return;
    }
    const v128_t wb = wasm_i16x8_splat((short)w), wa = wasm_i16x8_splat((short)(64 - w));
    const v128_t half = wasm_i16x8_splat(32);
    for (i32 i = 0; i < n; i += 16) {
        const v128_t va = wasm_v128_load(a + i), vb = wasm_v128_load(b + i);
        v128_t lo = wasm_i16x8_add(wasm_i16x8_mul(wasm_u16x8_extend_low_u8x16(va), wa),
                                   wasm_i16x8_mul(wasm_u16x8_extend_low_u8x16(vb), wb));
        v128_t hi = wasm_i16x8_add(wasm_i16x8_mul(wasm_u16x8_extend_high_u8x16(va), wa),
                                   wasm_i16x8_mul(wasm_u16x8_extend_high_u8x16(vb), wb));
        lo = wasm_u16x8_shr(wasm_i16x8_add(lo, half), 6);
        hi = wasm_u16x8_shr(wasm_i16x8_add(hi, half), 6);
        wasm_v128_store(dst + i, wasm_u8x16_narrow_i16x8(lo, hi));
    }
}

static void blend_columns(u8* dst, const u8* src, const i32* x0, const i32* x1, const i32* wx, i32 n) {
    for (i32 i = 0; i < n; i++) {
        const i32 a = src[x0[i]], b = src[x1[i]];
        dst[i] = (u8)((a * 64 + (b - a) * wx[i] + 32) >> 6);
    }
}

static u8 clamp(i32 v) { return (u8)(v < 0 ? 0 : v > 255 ? 255 : v); }

// One output row from the horizontally filtered samples.
static void colour_row(const Job* j, u8* out) {
    const v128_t yoff = wasm_i16x8_splat((short)j->y_offset), c128 = wasm_i16x8_splat(128);
    const v128_t cy = wasm_i16x8_splat((short)j->cy), crv = wasm_i16x8_splat((short)j->crv);
    const v128_t cgu = wasm_i16x8_splat((short)j->cgu), cgv = wasm_i16x8_splat((short)j->cgv);
    const v128_t cbu = wasm_i16x8_splat((short)j->cbu), half = wasm_i16x8_splat(32);
    const v128_t opaque = wasm_i8x16_splat(-1);
    const i32 n = j->dst_w, whole = n & ~15;
    i32 x = 0;
    for (; x < whole; x += 16) {
        const v128_t y8 = wasm_v128_load(j->hy + x), u8v = wasm_v128_load(j->hu + x),
                     v8v = wasm_v128_load(j->hv + x);
        v128_t channel[3][2];
        for (int h = 0; h < 2; h++) {
            v128_t yy = h ? wasm_u16x8_extend_high_u8x16(y8) : wasm_u16x8_extend_low_u8x16(y8);
            v128_t uu = h ? wasm_u16x8_extend_high_u8x16(u8v) : wasm_u16x8_extend_low_u8x16(u8v);
            v128_t vv = h ? wasm_u16x8_extend_high_u8x16(v8v) : wasm_u16x8_extend_low_u8x16(v8v);
            // Each product fits 16 bits (|Y'| ≤ 255, |U'|, |V'| ≤ 128, each
            // coefficient below 128 in 1/64); the sums saturate, which only
            // happens beyond the 0..255 the narrowing clamps to anyway.
            yy = wasm_i16x8_add_sat(wasm_i16x8_mul(wasm_i16x8_sub(yy, yoff), cy), half);
            uu = wasm_i16x8_sub(uu, c128);
            vv = wasm_i16x8_sub(vv, c128);
            channel[0][h] = wasm_i16x8_shr(wasm_i16x8_add_sat(yy, wasm_i16x8_mul(vv, crv)), 6);
            channel[1][h] = wasm_i16x8_shr(
                wasm_i16x8_sub_sat(wasm_i16x8_sub_sat(yy, wasm_i16x8_mul(uu, cgu)), wasm_i16x8_mul(vv, cgv)), 6);
            channel[2][h] = wasm_i16x8_shr(wasm_i16x8_add_sat(yy, wasm_i16x8_mul(uu, cbu)), 6);
        }
        const v128_t r = wasm_u8x16_narrow_i16x8(channel[0][0], channel[0][1]);
        const v128_t g = wasm_u8x16_narrow_i16x8(channel[1][0], channel[1][1]);
        const v128_t b = wasm_u8x16_narrow_i16x8(channel[2][0], channel[2][1]);
        const v128_t rg_lo = wasm_i8x16_shuffle(r, g, 0, 16, 1, 17, 2, 18, 3, 19, 4, 20, 5, 21, 6, 22, 7, 23);
        const v128_t rg_hi = wasm_i8x16_shuffle(r, g, 8, 24, 9, 25, 10, 26, 11, 27, 12, 28, 13, 29, 14, 30, 15, 31);
        const v128_t ba_lo = wasm_i8x16_shuffle(b, opaque, 0, 16, 1, 17, 2, 18, 3, 19, 4, 20, 5, 21, 6, 22, 7, 23);
        const v128_t ba_hi =
            wasm_i8x16_shuffle(b, opaque, 8, 24, 9, 25, 10, 26, 11, 27, 12, 28, 13, 29, 14, 30, 15, 31);
        u8* o = out + x * 4;
        wasm_v128_store(o, wasm_i16x8_shuffle(rg_lo, ba_lo, 0, 8, 1, 9, 2, 10, 3, 11));
        wasm_v128_store(o + 16, wasm_i16x8_shuffle(rg_lo, ba_lo, 4, 12, 5, 13, 6, 14, 7, 15));
        wasm_v128_store(o + 32, wasm_i16x8_shuffle(rg_hi, ba_hi, 0, 8, 1, 9, 2, 10, 3, 11));
        wasm_v128_store(o + 48, wasm_i16x8_shuffle(rg_hi, ba_hi, 4, 12, 5, 13, 6, 14, 7, 15));
    }
    // The row's last pixels one at a time: a whole vector would spill into
    // the next row, which may not be redrawn.
    for (; x < n; x++) {
        const i32 yy = (j->hy[x] - j->y_offset) * j->cy + 32, uu = j->hu[x] - 128, vv = j->hv[x] - 128;
        u8* o = out + x * 4;
        o[0] = clamp((yy + vv * j->crv) >> 6);
        o[1] = clamp((yy - uu * j->cgu - vv * j->cgv) >> 6);
        o[2] = clamp((yy + uu * j->cbu) >> 6);
        o[3] = 255;
    }
}

// Output rows [from, to) of the job at `job`.
__attribute__((export_name("convert_rows"))) void convert_rows(const Job* j, i32 from, i32 to) {
    const i32 chroma_w = (j->src_w + 1) / 2, chroma_h = (j->src_h + 1) / 2;
    for (i32 r = from; r < to; r++) {
        i32 ly, lw, cy, cw;
        map_row(r, j->dst_h, j->src_h, &ly, &lw);
        map_row(r, j->dst_h, chroma_h, &cy, &cw);
        const i32 ly1 = ly + 1 < j->src_h ? ly + 1 : ly, cy1 = cy + 1 < chroma_h ? cy + 1 : cy;
        blend_rows(j->vy, j->y + ly * j->y_stride, j->y + ly1 * j->y_stride, lw, j->src_w);
        blend_rows(j->vu, j->u + cy * j->u_stride, j->u + cy1 * j->u_stride, cw, chroma_w);
        blend_rows(j->vv, j->v + cy * j->v_stride, j->v + cy1 * j->v_stride, cw, chroma_w);
        blend_columns(j->hy, j->vy, j->luma_x0, j->luma_x1, j->luma_wx, j->dst_w);
        blend_columns(j->hu, j->vu, j->chroma_x0, j->chroma_x1, j->chroma_wx, j->dst_w);
        blend_columns(j->hv, j->vv, j->chroma_x0, j->chroma_x1, j->chroma_wx, j->dst_w);
        colour_row(j, j->out + r * j->dst_w * 4);
    }
}

// Where two copies of a plane differ, row by row: for each of `rows` rows of
// `width` bytes, `stride` apart, spans[2·r] is the first byte that differs
// and spans[2·r + 1] one past the last one, or both −1 where the row is the
// same. Sixteen bytes at a time: what makes a typed glyph cheap to find in a
// whole 1080p picture.
__attribute__((export_name("row_spans"))) void row_spans(const u8* a, const u8* b, i32 stride, i32 rows,
                                                         i32 width, i32* spans) {
    const i32 whole = width & ~15;
    for (i32 r = 0; r < rows; r++) {
        const u8* ra = a + r * stride;
        const u8* rb = b + r * stride;
        i32 first = 0;
        while (first < whole && !wasm_v128_any_true(wasm_v128_xor(wasm_v128_load(ra + first),
                                                                  wasm_v128_load(rb + first))))
            first += 16;
        while (first < width && ra[first] == rb[first]) first++;
        if (first == width) {
            spans[2 * r] = -1;
            spans[2 * r + 1] = -1;
            continue;
        }
        i32 last = width;  // one past
        while (last > first && ((last - first) & 15) != 0 && ra[last - 1] == rb[last - 1]) last--;
        while (last - 16 >= first && !wasm_v128_any_true(wasm_v128_xor(wasm_v128_load(ra + last - 16),
                                                                       wasm_v128_load(rb + last - 16))))
            last -= 16;
        while (last > first && ra[last - 1] == rb[last - 1]) last--;
        spans[2 * r] = first;
        spans[2 * r + 1] = last;
    }
}
