// Entry points alsa-lib looks up when a configuration names a PCM of type "vroom":
//   pcm_type.vroom { lib "/path/to/libasound_module_pcm_vroom.so" }
//   pcm.!default { type vroom ... }
// The open function builds one direction of the virtual room device; the char object is the
// version tag alsa-lib checks before it calls the function.
#ifndef LMSVIEW_ROOM_PLUGIN_H
#define LMSVIEW_ROOM_PLUGIN_H

#include <alsa/asoundlib.h>
#include <alsa/pcm_external.h>

#define VROOM_API __attribute__((visibility("default")))

#ifdef __cplusplus
extern "C" {
#endif

VROOM_API int _snd_pcm_vroom_open(snd_pcm_t** pcmp, const char* name, snd_config_t* root,
                                  snd_config_t* conf, snd_pcm_stream_t stream, int mode);

VROOM_API extern char __snd_pcm_vroom_open_dlsym_pcm_001;

#ifdef __cplusplus
}
#endif

#endif  // LMSVIEW_ROOM_PLUGIN_H
