.pragma library

// A camera recording as the camera writes it: two lenses side by side with
// their profile in the stream, and sound; `seconds` (1 unless told) at `fps`
// (10 unless told), at `path`, made with ffmpeg and the lens-profile writer
// through `tools` (the page tests' player_test). The sound starts
// `soundDelay` seconds after the pictures when given, the first sound packet
// behind several pictures. Each frame of a conversion is a 4K picture drawn
// in software: a longer clip only makes a test slower. True once the file is
// there.
function make(tools, path, fps, seconds, soundDelay) {
    var rate = String(fps || 10)
    var length = String(seconds || 1)
    var r90 = 480.0 * 90.0 / 95.0
    var radii = "rad_x=\"" + (r90 / 1920.0) + "\" rad_y=\"" + (r90 / 960.0) + "\""
    function lens(cx) {
        return "<semisphere><geometry units=\"relative\" cx=\"" + cx + "\" cy=\"0.5\" " + radii + "/></semisphere>"
    }
    var profile = "<profile name=\"camera\" scale=\"0.001\"><camera type=\"pano\" phi=\"90\" theta=\"90\"/>"
            + lens("0.25") + lens("0.75") + "</profile>"
    if (!tools.writeFile(path + ".profile.xml", profile))
        return false
    var source = tools.mediaDir + "/dfisheye.mp4"
    tools.run("ffmpeg", ["-v", "error", "-y", "-stream_loop", "-1", "-i", source, "-t", length, "-r", rate, "-an",
                         "-c:v", "libx264", "-preset", "ultrafast", "-bf", "0", "-g", rate, "-pix_fmt", "yuv420p",
                         "-bsf:v", "h264_mp4toannexb", "-f", "h264", path + ".plain.h264"])
    tools.run(tools.seiWriter(), [path + ".plain.h264", path + ".sei.h264", "--profile-number", "3", "--profile-file",
                                  path + ".profile.xml", "--ts-step", String(Math.round(1000000 / Number(rate)))])
    var sound = ["-stream_loop", "-1", "-i", source]
    if (soundDelay)
        sound = ["-itsoffset", String(soundDelay)].concat(sound)
    tools.run("ffmpeg", ["-v", "error", "-y", "-framerate", rate, "-f", "h264", "-i", path + ".sei.h264"]
              .concat(sound, ["-map", "0:v", "-map", "1:a", "-t", length, "-c:v", "copy", "-c:a", "aac", "-f", "mpegts",
                              path]))
    return tools.exists(path)
}
