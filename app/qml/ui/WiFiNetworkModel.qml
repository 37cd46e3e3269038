import QtQuick 2.15

// The networks a camera sees, one row per name (the strongest), strongest
// first. A row is locked when its capabilities name WPA.
ListModel {
    id: networks

    function fill(wifiList) {
        clear()
        var best = {}
        var order = []
        var list = wifiList || []
        for (var i = 0; i < list.length; ++i) {
            var entry = list[i]
            var ssid = String(entry.ssid || "")
            if (ssid === "")
                continue
            var row = {
                "name": ssid,
                "bssid": String(entry.bssid || ""),
                "capabilities": String(entry.capabilities || ""),
                "level": Number(entry.level || -100),
                "frequency": Number(entry.frequency || 0),
                "timestamp": Number(entry.timestamp || 0),
                "locked": String(entry.capabilities || "").indexOf("WPA") >= 0
            }
            if (!(ssid in best)) {
                best[ssid] = row
                order.push(ssid)
            } else if (row.level > best[ssid].level) {
                best[ssid] = row
            }
        }
        var rows = order.map(function (name, index) { return { "row": best[name], "index": index } })
        // Strongest first; equal levels keep the camera's order.
        rows.sort(function (a, b) { return b.row.level - a.row.level || a.index - b.index })
        for (var j = 0; j < rows.length; ++j)
            append(rows[j].row)
    }
}
