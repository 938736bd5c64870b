#version 450
// World fragment shader: picks a shading mode from the vertex's layer value
// (sprite, terrain splat, flat colour, alpha-tested tile, translucent tile),
// samples the 32 x 32 tile atlas with wrap-around done by hand, then applies
// fog and the display gamma.

layout(location = 0) in vec4 inColor;
layout(location = 1) in vec3 inUvLayer;
layout(location = 2) in float inFog;
layout(location = 3) in vec3 inWorld;
layout(location = 4) in float inGamma;
layout(location = 5) in vec3 inFogColor;

// SDL GPU's SPIR-V convention: fragment-stage samplers live in set 2.
layout(set = 2, binding = 0) uniform sampler2D atlas;

layout(location = 0) out vec4 outColor;

// The atlas is one texture, so hardware wrapping would bleed into the
// neighbouring tiles: wrap by hand and keep half a texel (of the 128-texel
// tile at mip 0) away from the tile edge. Gradients come from the unwrapped
// coordinates so that the fract() seam does not select the smallest mip.
const float kGradScale = 0.031005859375; // 1/32 * 254/256

vec4 tile(float t, vec2 uv, vec2 dx, vec2 dy) {
    vec2 a = mix(vec2(1.0 / 256.0), vec2(255.0 / 256.0), fract(uv));
    vec2 cell = vec2(mod(t, 32.0), floor(t / 32.0));
    return textureGrad(atlas, (cell + a) / 32.0, dx * kGradScale, dy * kGradScale);
}

void main() {
    vec2 uv = inUvLayer.xy;
    float layer = inUvLayer.z;
    // Derivatives are taken before any branch: they are undefined inside
    // non-uniform control flow.
    vec2 dx = dFdx(uv);
    vec2 dy = dFdy(uv);

    vec3 c;
    float alpha = 1.0;
    float fogW = inFog;
    bool translucent = false;

    if (layer < -2.5) {
        // Soft round sprite: sprite coordinates run -1..1 across the quad.
        float t = clamp(1.0 - length(uv), 0.0, 1.0);
        c = inColor.rgb;
        alpha = inColor.a * (t * t * (3.0 - 2.0 * t));
        translucent = true;
    } else if (layer < -1.5) {
        // Terrain splat: r = rock weight, g = soil weight, b = baked light.
        vec3 g0 = tile(0.0, uv, dx, dy).rgb;
        vec3 g1 = tile(1.0, uv * 0.8, dx * 0.8, dy * 0.8).rgb;
        vec3 g2 = tile(2.0, uv * 0.6, dx * 0.6, dy * 0.6).rgb;
        vec3 macro = tile(0.0, uv * 0.085, dx * 0.085, dy * 0.085).rgb;
        vec3 base = mix(mix(g0, g1, inColor.g), g2, inColor.r);
        c = base * (0.8 * dot(macro, vec3(0.3, 0.59, 0.11)) + 0.55) * vec3(0.84, 1.0, 0.82) *
            (inColor.b * 1.05);
    } else if (layer < -0.5) {
        c = inColor.rgb;
    } else if (layer < 999.5) {
        vec4 texel = tile(floor(layer + 0.5), uv, dx, dy);
        if (texel.a < 0.5) discard;
        c = texel.rgb * inColor.rgb * 1.5;
    } else {
        vec4 texel = tile(floor(layer - 1000.0 + 0.5), uv, dx, dy);
        c = texel.rgb * inColor.rgb * 1.5;
        alpha = texel.a * inColor.a;
        translucent = true;
    }

    if (translucent) fogW = inFog * 0.6;
    vec3 rgb = pow(max(mix(c, inFogColor, fogW), vec3(0.0)), vec3(1.0 / max(inGamma, 0.1)));
    outColor = vec4(rgb, translucent ? alpha : 1.0);
}
