.pragma library

// The gallery page's arithmetic, apart from any item: how a listing becomes
// sections, how sections become rows of tiles, and which dropped or chosen
// files the gallery takes. Nothing here touches the page.

function sameDay(a, b) {
    return a.getFullYear() === b.getFullYear() && a.getMonth() === b.getMonth() && a.getDate() === b.getDate()
}

// The sections of a listing, each { list, currDate, typeElement }, for the
// sort it was made with. `sorts` names the manager's values:
// { byDate, byKind, converted, raw, photos }.
function group(list, sortType, today, sorts) {
    var sections = []
    var i
    if (list.length === 0)
        return sections
    if (sortType === sorts.byDate) {
        var run = []
        var runDate = null
        for (i = 0; i < list.length; ++i) {
            var d = list[i].date instanceof Date && !isNaN(list[i].date) ? list[i].date : new Date(0)
            if (runDate !== null && sameDay(runDate, d)) {
                run.push(list[i])
                continue
            }
            if (run.length)
                sections.push({ "list": run, "currDate": sameDay(runDate, today) ? today : runDate, "typeElement": -1 })
            run = [list[i]]
            runDate = d
        }
        sections.push({ "list": run, "currDate": sameDay(runDate, today) ? today : runDate, "typeElement": -1 })
    } else if (sortType === sorts.byKind) {
        var converted = [], raw = [], photos = []
        i = 0
        while (i < list.length && list[i].video && !list[i].isTS)
            converted.push(list[i++])
        while (i < list.length && list[i].video && list[i].isTS)
            raw.push(list[i++])
        while (i < list.length)
            photos.push(list[i++])
        if (converted.length)
            sections.push({ "list": converted, "currDate": null, "typeElement": sorts.converted })
        if (raw.length)
            sections.push({ "list": raw, "currDate": null, "typeElement": sorts.raw })
        if (photos.length)
            sections.push({ "list": photos, "currDate": null, "typeElement": sorts.photos })
    } else {
        sections.push({ "list": list.slice(), "currDate": null, "typeElement": -1 })
    }
    return sections
}

// The page as rows: a section's header (when it has a title), then its
// tiles, `columns` to a row. `sections` are { key, title, list } in page
// order; each row is { key, header, title, first, count, y, height }.
function layout(sections, columns, sizes) {
    var rows = []
    var y = sizes.topMargin
    for (var s = 0; s < sections.length; ++s) {
        var section = sections[s]
        if (section.title !== "") {
            rows.push({ "key": section.key, "header": true, "title": section.title, "first": 0, "count": 0, "y": y,
                        "height": sizes.headerHeight })
            y += sizes.headerHeight
        }
        for (var first = 0; first < section.list.length; first += columns) {
            rows.push({ "key": section.key, "header": false, "title": "", "first": first,
                        "count": Math.min(columns, section.list.length - first), "y": y, "height": sizes.cellSize })
            y += sizes.cellSize
        }
    }
    return { "rows": rows, "height": y }
}

// The last row starting at or above `pos` (0 when none does).
function rowAt(rows, pos) {
    var lo = 0, hi = rows.length - 1
    while (lo < hi) {
        var mid = (lo + hi + 1) >> 1
        if (rows[mid].y <= pos)
            lo = mid
        else
            hi = mid - 1
    }
    return lo
}

// The local path of a file URL; "" for anything else.
function localPath(url) {
    var s = String(url)
    if (!/^file:\/\//i.test(s))
        return ""
    s = s.substring(7)
    if (/^localhost\//i.test(s))
        s = s.substring(9)
    if (s.charAt(0) !== "/")
        return ""
    try {
        return decodeURIComponent(s)
    } catch (e) {
        return ""
    }
}

// Only files the gallery shows are taken, by their real ending.
function isGalleryFile(path) {
    var name = path.substring(path.lastIndexOf("/") + 1)
    return /.\.(ts|mp4|jts)$/.test(name)
}

// The paths of a drag, or null when any entry may not be dropped.
function acceptedDrop(urls) {
    if (!urls || urls.length === 0)
        return null
    var paths = []
    for (var i = 0; i < urls.length; ++i) {
        var path = localPath(urls[i])
        if (path === "" || !isGalleryFile(path))
            return null
        paths.push(path)
    }
    return paths
}

// The gallery's files among chosen URLs (a file dialog's filter is only an
// offer: a typed name passes it).
function chosenPaths(urls) {
    var paths = []
    for (var i = 0; i < urls.length; ++i) {
        var path = localPath(urls[i])
        if (path !== "" && isGalleryFile(path))
            paths.push(path)
    }
    return paths
}
