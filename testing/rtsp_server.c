/*
 * RTSP test peer: serves one media file at rtsp://<address>:<port>/stream,
 * on 127.0.0.1 unless --address names another (a network namespace's own).
 *
 *   zd-rtsp-server [--port N] [--address A] [--audio] FILE
 *
 * Port 0 (the default) takes a free port. The bound base URL is printed on
 * standard output as soon as the server listens; SIGTERM or SIGINT stop it,
 * and so does the end of the process that started it.
 * Every client gets its own pipeline, so each session starts at the file's
 * beginning and plays in real time.
 */
#include <glib-unix.h>
#include <gst/gst.h>
#include <gst/rtsp-server/rtsp-server.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif

static gboolean on_signal(gpointer loop)
{
    g_main_loop_quit((GMainLoop *)loop);
    return G_SOURCE_REMOVE;
}

static gboolean has_suffix(const char *s, const char *suffix)
{
    return g_str_has_suffix(s, suffix);
}

static char *make_launch(const char *file, gboolean audio)
{
    const char *video_pay = "h264parse ! rtph264pay name=pay0 pt=96 config-interval=1";
    const char *audio_pay = "queue ! aacparse ! rtpmp4gpay name=pay1 pt=97";
    char *quoted = g_strescape(file, NULL);
    char *launch = NULL;
    if (has_suffix(file, ".h264") || has_suffix(file, ".264")) {
        launch = g_strdup_printf("( filesrc location=\"%s\" ! %s )", quoted, video_pay);
    } else if (has_suffix(file, ".ts")) {
        if (audio)
            launch = g_strdup_printf("( filesrc location=\"%s\" ! tsdemux name=d d. ! queue ! %s d. ! %s )", quoted,
                                     video_pay, audio_pay);
        else
            launch = g_strdup_printf("( filesrc location=\"%s\" ! tsdemux ! %s )", quoted, video_pay);
    } else if (has_suffix(file, ".mkv")) {
        if (audio)
            launch = g_strdup_printf("( filesrc location=\"%s\" ! matroskademux name=d d.video_0 ! queue ! %s "
                                     "d.audio_0 ! %s )",
                                     quoted, video_pay, audio_pay);
        else
            launch = g_strdup_printf("( filesrc location=\"%s\" ! matroskademux name=d d.video_0 ! queue ! %s )",
                                     quoted, video_pay);
    } else {
        if (audio)
            launch = g_strdup_printf("( filesrc location=\"%s\" ! qtdemux name=d d.video_0 ! queue ! %s "
                                     "d.audio_0 ! %s )",
                                     quoted, video_pay, audio_pay);
        else
            launch = g_strdup_printf("( filesrc location=\"%s\" ! qtdemux name=d d.video_0 ! queue ! %s )", quoted,
                                     video_pay);
    }
    g_free(quoted);
    return launch;
}

int main(int argc, char **argv)
{
    const char *port = "0";
    const char *address = "127.0.0.1";
    const char *file = NULL;
    gboolean audio = FALSE;
#ifdef __linux__
    /* A test that runs out of time is killed without its clean-up running;
     * its server would then play on and keep its port for good. Go with
     * whoever started us (SIGTERM takes the usual way out once the loop
     * runs). */
    const pid_t parent = getppid();
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent)
        return 0;
#endif
    gst_init(&argc, &argv);
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--port") == 0 && i + 1 < argc)
            port = argv[++i];
        else if (strcmp(argv[i], "--address") == 0 && i + 1 < argc)
            address = argv[++i];
        else if (strcmp(argv[i], "--audio") == 0)
            audio = TRUE;
        else
            file = argv[i];
    }
    if (!file || !g_file_test(file, G_FILE_TEST_IS_REGULAR)) {
        fprintf(stderr, "usage: %s [--port N] [--address A] [--audio] FILE\n", argv[0]);
        return 2;
    }

    GMainLoop *loop = g_main_loop_new(NULL, FALSE);
    GstRTSPServer *server = gst_rtsp_server_new();
    gst_rtsp_server_set_address(server, address);
    gst_rtsp_server_set_service(server, port);

    GstRTSPMountPoints *mounts = gst_rtsp_server_get_mount_points(server);
    GstRTSPMediaFactory *factory = gst_rtsp_media_factory_new();
    char *launch = make_launch(file, audio);
    gst_rtsp_media_factory_set_launch(factory, launch);
    gst_rtsp_media_factory_set_shared(factory, FALSE);
    gst_rtsp_mount_points_add_factory(mounts, "/stream", factory);
    g_object_unref(mounts);
    g_free(launch);

    if (gst_rtsp_server_attach(server, NULL) == 0) {
        fprintf(stderr, "attach failed on port %s\n", port);
        return 1;
    }
    g_unix_signal_add(SIGTERM, on_signal, loop);
    g_unix_signal_add(SIGINT, on_signal, loop);
    printf("rtsp://%s:%d/\n", address, gst_rtsp_server_get_bound_port(server));
    fflush(stdout);

    g_main_loop_run(loop);
    g_object_unref(server);
    g_main_loop_unref(loop);
    return 0;
}
