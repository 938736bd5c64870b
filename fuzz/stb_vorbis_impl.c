/* The Ogg Vorbis decoder, compiled into the clip fuzz target with coverage
   instrumentation (the program itself links the system's prebuilt copy). */
#include <stb_vorbis.h>
