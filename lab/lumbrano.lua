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

-- The text as the Info column shows it: in quotes, with control bytes and
-- quotes escaped, so that a line break in a body cannot break the column.
local function quoted(text)
    return '"' .. text:gsub('[%c"\\\127]', function(c)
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
        local text
        if length > 0 then
            text = tvb(offset + HEADER_SIZE, length):string()
            item:add(f_text, tvb(offset + HEADER_SIZE, length))
        else
            -- An empty line: the header alone; the server prints an empty text.
            text = ""
            item:add(f_text, tvb(offset, HEADER_SIZE), "")
        end
        -- The server prints a text up to its first zero byte.
        local zero = text:find("\0", 1, true)
        if zero then
            text = text:sub(1, zero - 1)
        end
        item:append_text(string.format(", %d bytes: %s", length, quoted(text)))
        texts[#texts + 1] = quoted(text)
        offset = offset + HEADER_SIZE + length
    end
    if #texts > 0 then
        pinfo.cols.info = table.concat(texts, " ")
    end
    return total
end

-- A new file starts with no knowledge of its streams.
function lumbrano.init()
    cut_off_at = {}
end

DissectorTable.get("tcp.port"):add(PORT, lumbrano)
