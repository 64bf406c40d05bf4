-- A Wireshark dissector for Lumbrano's message frame, on TCP port 7654.
--
-- Load it for one run:   tshark -X lua_script:lab/lumbrano.lua -r lab/captures/hello.pcapng
-- or for good: copy it into Wireshark's personal Lua plugins folder
-- (Help > About Wireshark > Folders names it) and restart Wireshark.
--
-- A frame is a 4-byte body length, most significant byte first, then that
-- many bytes of text. Nothing marks where a frame begins, so the dissector
-- does what the server does: it takes each header and each body whole, in
-- order, from the first byte of the connection on. TCP may cut a frame
-- anywhere or carry several in one segment; the loop below asks TCP for the
-- missing bytes (pinfo.desegment_len) rather than guessing.

local PORT = 7654
-- The server's message buffer holds 4096 bytes and a zero byte ends the
-- text, so 4095 is the longest body it takes; it disconnects a client
-- whose header announces more, without reading the body.
local LONGEST_BODY = 4095
local HEADER_SIZE = 4

local lumbrano = Proto("lumbrano", "Lumbrano message frame")

local f_length = ProtoField.uint32("lumbrano.length", "Body length", base.DEC)
local f_text = ProtoField.string("lumbrano.text", "Text")
local f_unread = ProtoField.bytes("lumbrano.unread", "Not read by the server")
lumbrano.fields = { f_length, f_text, f_unread }

local e_too_long = ProtoExpert.new("lumbrano.too_long.expert",
    "Body length above 4095: the server disconnects this client and reads no more of it",
    expert.group.PROTOCOL, expert.severity.WARN)
local e_after_too_long = ProtoExpert.new("lumbrano.after_too_long.expert",
    "Sent after a body length above 4095: the server has disconnected this client",
    expert.group.SEQUENCE, expert.severity.NOTE)
local e_from_server = ProtoExpert.new("lumbrano.from_server.expert",
    "Bytes from the server: the server never sends anything",
    expert.group.PROTOCOL, expert.severity.ERROR)
lumbrano.experts = { e_too_long, e_after_too_long, e_from_server }

local tcp_stream = Field.new("tcp.stream")

-- For each TCP stream in which a client announced too long a body, the
-- number of the packet that carried that header: what the client sent
-- later never reached the server's output.
local cut_off_at = {}

-- The length of the well-formed UTF-8 character at text's byte i (1 to 4),
-- or 0 when none starts there: a stray continuation byte, a lead byte
-- without its continuation bytes, an overlong form, a UTF-16 surrogate or a
-- value past U+10FFFF. The same rule as the server's.
local function utf8_length(text, i)
    local lead = text:byte(i)
    local size, low, high = 0, 0x80, 0xBF
    if lead < 0x80 then
        return 1
    elseif lead >= 0xC2 and lead <= 0xDF then
        size = 2
    elseif lead >= 0xE0 and lead <= 0xEF then
        size = 3
        if lead == 0xE0 then low = 0xA0 elseif lead == 0xED then high = 0x9F end
    elseif lead >= 0xF0 and lead <= 0xF4 then
        size = 4
        if lead == 0xF0 then low = 0x90 elseif lead == 0xF4 then high = 0x8F end
    else
        return 0
    end
    for k = 1, size - 1 do
        local next = text:byte(i + k)
        if next == nil or next < low or next > high then
            return 0
        end
        low, high = 0x80, 0xBF
    end
    return size
end

-- The server's notation for a control: ^X for a C0 control or DEL (0x0A as
-- ^J, 0x1B as ^[, 0x7F as ^?), M-^X for a C1 control, the byte 0x80 more.
local function control(c)
    local low = c % 0x80
    local shown = "^" .. string.char(low < 0x40 and low + 0x40 or low - 0x40)
    return c >= 0x80 and "M-" .. shown or shown
end

-- The text as the server prints it on Linux, before its first zero byte:
-- UTF-8 characters as they are, controls in the server's notation (U+0080
-- to U+009F too, and a byte 0x80 to 0x9F that is part of no character).
-- Another byte that is part of no character the server prints as it came,
-- and a UTF-8 terminal shows it as U+FFFD; so does this.
local function as_the_server_shows(text)
    local zero = text:find("\0", 1, true)
    if zero then
        text = text:sub(1, zero - 1)
    end
    local shown = {}
    local i = 1
    while i <= #text do
        local c = text:byte(i)
        local size = utf8_length(text, i)
        if c < 0x80 then
            if (c < 0x20 and c ~= 0x09) or c == 0x7F then
                shown[#shown + 1] = control(c)
            else
                shown[#shown + 1] = string.char(c)
            end
            i = i + 1
        elseif size == 2 and c == 0xC2 and text:byte(i + 1) < 0xA0 then
            shown[#shown + 1] = control(text:byte(i + 1))
            i = i + 2
        elseif size > 0 then
            shown[#shown + 1] = text:sub(i, i + size - 1)
            i = i + size
        else
            shown[#shown + 1] = c < 0xA0 and control(c) or "\xEF\xBF\xBD"
            i = i + 1
        end
    end
    return table.concat(shown)
end

-- A text in the Info column: in quotes, with quotes and backslashes
-- escaped, so that frames side by side read apart.
local function quoted(text)
    return '"' .. text:gsub('["\\]', function(c)
        return string.format("\\x%02x", c:byte())
    end) .. '"'
end

local function mark_unread(tvb, pinfo, tree, offset, expert_info)
    local item = tree:add(lumbrano, tvb(offset), "Lumbrano, not read by the server")
    item:add(f_unread, tvb(offset))
    item:add_proto_expert_info(expert_info)
end

function lumbrano.dissector(tvb, pinfo, tree)
    pinfo.cols.protocol = "LUMBRANO"
    local total = tvb:len()

    if pinfo.src_port == PORT and pinfo.dst_port ~= PORT then
        mark_unread(tvb, pinfo, tree, 0, e_from_server)
        pinfo.cols.info = "from the server, which never sends"
        return total
    end

    local stream = tcp_stream()
    stream = stream and stream.value
    local cut = stream and cut_off_at[stream]
    if cut and pinfo.number > cut then
        mark_unread(tvb, pinfo, tree, 0, e_after_too_long)
        pinfo.cols.info = "[not read by the server]"
        return total
    end

    local offset = 0
    local texts = {}
    while offset < total do
        local left = total - offset
        if left < HEADER_SIZE then
            -- The rest of the header is in a later segment.
            pinfo.desegment_offset = offset
            pinfo.desegment_len = DESEGMENT_ONE_MORE_SEGMENT
            break
        end
        local length = tvb(offset, HEADER_SIZE):uint()
        if length > LONGEST_BODY then
            local item = tree:add(lumbrano, tvb(offset, HEADER_SIZE), "Lumbrano frame, body too long")
            item:add(f_length, tvb(offset, HEADER_SIZE))
            item:add_proto_expert_info(e_too_long)
            texts[#texts + 1] = "length " .. length .. ", too long: disconnected"
            if stream and not cut_off_at[stream] then
                cut_off_at[stream] = pinfo.number
            end
            offset = offset + HEADER_SIZE
            if offset < total then
                mark_unread(tvb, pinfo, tree, offset, e_after_too_long)
                texts[#texts + 1] = "[not read by the server]"
            end
            offset = total
            break
        end
        if left < HEADER_SIZE + length then
            -- The body is cut: ask TCP for exactly the bytes it lacks.
            pinfo.desegment_offset = offset
            pinfo.desegment_len = HEADER_SIZE + length - left
            break
        end
        local item = tree:add(lumbrano, tvb(offset, HEADER_SIZE + length), "Lumbrano frame")
        item:add(f_length, tvb(offset, HEADER_SIZE))
        local text = ""
        if length > 0 then
            text = as_the_server_shows(tvb(offset + HEADER_SIZE, length):raw())
            item:add(f_text, tvb(offset + HEADER_SIZE, length), text)
        else
            -- An empty line: the header alone; the server prints an empty text.
            item:add(f_text, tvb(offset, HEADER_SIZE), "")
        end
        item:append_text(string.format(", %d bytes: %s", length, quoted(text)))
        texts[#texts + 1] = quoted(text)
        offset = offset + HEADER_SIZE + length
    end
    if #texts > 0 then
        -- TCP calls the dissector once for a frame it put together and
        -- once more for the frames behind it in the same packet, and keeps
        -- what the first call showed: the second one adds to it.
        local info = table.concat(texts, " ")
        if pinfo.private["lumbrano.shown"] then
            pinfo.cols.info:append(" " .. info)
        else
            pinfo.cols.info = info
        end
        pinfo.private["lumbrano.shown"] = "yes"
    end
    return total
end

-- A new file starts with no knowledge of its streams.
function lumbrano.init()
    cut_off_at = {}
end

DissectorTable.get("tcp.port"):add(PORT, lumbrano)
