// SPDX-License-Identifier: MIT
#pragma once

// The functions of the media libraries that Nuvrel opens at run time (dlopen), one list per
// library. Each list is an X-macro: `F(name)` for every function the probe, the stream remuxer
// and the thumbnailer call. MediaLibraries and ScaleLibrary make of them both their tables of
// function pointers (members named as the functions) and the look-ups that fill them, so that a
// function is named once. Add a function here, then call it as `library.name(...)`.

#define NUVREL_AVUTIL_FUNCTIONS(F) \
  F(av_log_set_level)              \
  F(av_dict_set)                   \
  F(av_dict_get)                   \
  F(av_dict_free)                  \
  F(av_frame_alloc)                \
  F(av_frame_free)                 \
  F(av_frame_get_buffer)           \
  F(av_frame_unref)                \
  F(av_frame_move_ref)             \
  F(av_rescale_q)                  \
  F(av_rescale_q_rnd)              \
  F(av_strerror)                   \
  F(av_malloc)                     \
  F(av_free)

#define NUVREL_AVCODEC_FUNCTIONS(F) \
  F(av_packet_alloc)                \
  F(av_packet_free)                 \
  F(av_packet_unref)                \
  F(av_packet_rescale_ts)           \
  F(avcodec_find_decoder)           \
  F(avcodec_find_encoder)           \
  F(avcodec_alloc_context3)         \
  F(avcodec_free_context)           \
  F(avcodec_parameters_to_context)  \
  F(avcodec_parameters_copy)        \
  F(avcodec_open2)                  \
  F(avcodec_send_packet)            \
  F(avcodec_receive_frame)          \
  F(avcodec_send_frame)             \
  F(avcodec_receive_packet)

#define NUVREL_AVFORMAT_FUNCTIONS(F) \
  F(avformat_alloc_context)          \
  F(avformat_open_input)             \
  F(avformat_close_input)            \
  F(avformat_find_stream_info)       \
  F(avformat_alloc_output_context2)  \
  F(avformat_free_context)           \
  F(avformat_new_stream)             \
  F(avformat_write_header)           \
  F(avformat_seek_file)              \
  F(av_read_frame)                   \
  F(av_interleaved_write_frame)      \
  F(av_write_trailer)                \
  F(avio_open2)                      \
  F(avio_closep)                     \
  F(avio_alloc_context)              \
  F(avio_context_free)

#define NUVREL_SWSCALE_FUNCTIONS(F) \
  F(sws_getContext)                 \
  F(sws_scale)                      \
  F(sws_freeContext)
