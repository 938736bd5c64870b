#version 450
// World vertex shader: one vertex format for terrain, sky, props, lines and
// effects. Fog and gamma travel to the fragment stage as varyings so that the
// fragment shader needs no uniform block of its own.

layout(location = 0) in vec3 inPos;
layout(location = 1) in vec4 inColor;
layout(location = 2) in vec3 inUvLayer;

// SDL GPU's SPIR-V convention: vertex-stage uniform buffers live in set 1.
layout(std140, set = 1, binding = 0) uniform Globals {
    mat4 vp;        // column-major view-projection, reversed depth
    vec4 cam;       // camera position, w unused
    vec4 fogColor;  // rgb fog colour, w = gamma
    vec4 fogParams; // start, end, amount, unused
};

layout(location = 0) out vec4 outColor;
layout(location = 1) out vec3 outUvLayer;
layout(location = 2) out float outFog;
layout(location = 3) out vec3 outWorld;
layout(location = 4) out float outGamma;
layout(location = 5) out vec3 outFogColor;

void main() {
    vec3 p = inPos;
    // Alpha 0 marks sky geometry: stored relative to the camera so the dome
    // never gets closer, and never fogged.
    bool sky = inColor.a < 0.002;
    if (sky) p += cam.xyz;
    gl_Position = vp * vec4(p, 1.0);

    float d = length(p - cam.xyz);
    float t = clamp((d - fogParams.x) / max(1.0, fogParams.y - fogParams.x), 0.0, 1.0);
    outFog = sky ? 0.0 : fogParams.z * t * t * (3.0 - 2.0 * t);

    outColor = inColor;
    outUvLayer = inUvLayer;
    outWorld = p;
    outGamma = fogColor.w;
    outFogColor = fogColor.rgb;
}
