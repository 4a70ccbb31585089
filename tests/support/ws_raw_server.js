// A graphql-transport-ws peer on 127.0.0.1 that writes its frames by hand, to misbehave in
// the ways a test asks for by path. Usage: node ws_raw_server.js. Prints the port on its
// first line; ends when its standard input closes. Each socket acknowledges connection_init
// (unless told otherwise), then answers the first subscribe as its path says:
//   /fragmented             a `next` in three fragments, then `complete`
//   /control-in-fragments   a `next` in two fragments with a ping between them, `complete`
//   /masked                 a `next` in a masked frame
//   /bad-utf8               a `next` whose text is not UTF-8
//   /unknown-opcode         a frame of opcode 3
//   /binary                 a `next` in a binary frame
//   /oversized              a `next` of 2 MiB
//   /ping-flood             pings of 125 bytes without end, reading nothing more
//   /close-no-code          a close frame without a code
//   /refuse-no-code         (on connection_init) connection_error, then a close without code
//   /never-ack              (on connection_init) nothing at all
//   /silent                 nothing, pings included
//   /protocol-ping          a `ping` message, and once the `pong` came, a `next`, `complete`
//   /payload-first          a `next` whose payload comes before its type and id, `complete`
//   /data-twice             a `next` whose payload has two data members, `complete`
//   /misfit                 a `next` whose data does not fit the record
//   /split-utf8             a `next` in two fragments cut inside a character, `complete`
//   /cut-utf8               a `next` whose text ends inside a character
//   /close-in-fragments     a `next`'s first fragment, then a close 4409
//   /continuation-first     a continuation frame with no message begun
//   /message-in-fragments   a `next`'s first fragment, then a text frame
//   /fragmented-ping        a ping without its fin bit
//   /long-ping              a ping of 126 bytes
//   /reserved-bits          a `next` with a reserved bit set
//   /oversized-fragments    a `next` of 2 MiB in fragments of 512 KiB
//   /burst                  512 KiB of `pong` messages, a `next` and `complete` in one write
//   /near-ids               `next`s for ids that read as the real one's number but are
//                           other texts, then a `next` for the real one, `complete`
'use strict';
const crypto = require('crypto');
const http = require('http');

const GUID = '258EAFA5-E914-47DA-95CA-C5AB0DC85B11';

function frame(opcode, payload, {fin = true, mask = false, rsv = 0} = {}) {
  const body = Buffer.isBuffer(payload) ? payload : Buffer.from(payload || '');
  const first = (fin ? 0x80 : 0) | (rsv << 4) | opcode;
  let head;
  if (body.length < 126) {
    head = Buffer.from([first, body.length]);
  } else if (body.length < 65536) {
    head = Buffer.alloc(4);
    head[0] = first;
    head[1] = 126;
    head.writeUInt16BE(body.length, 2);
  } else {
    head = Buffer.alloc(10);
    head[0] = first;
    head[1] = 127;
    head.writeBigUInt64BE(BigInt(body.length), 2);
  }
  if (!mask) return Buffer.concat([head, body]);
  head[1] |= 0x80;
  const key = crypto.randomBytes(4);
  const masked = Buffer.from(body);
  for (let i = 0; i < masked.length; i++) masked[i] ^= key[i % 4];
  return Buffer.concat([head, key, masked]);
}
const text = (obj) => frame(1, JSON.stringify(obj));

// Calls onFrame(opcode, payload) for each whole frame the client sends.
function reader(onFrame) {
  let buf = Buffer.alloc(0);
  return (chunk) => {
    buf = Buffer.concat([buf, chunk]);
    for (;;) {
      if (buf.length < 2) return;
      const opcode = buf[0] & 0x0f;
      let len = buf[1] & 0x7f;
      let at = 2;
      if (len === 126) {
        if (buf.length < 4) return;
        len = buf.readUInt16BE(2);
        at = 4;
      } else if (len === 127) {
        if (buf.length < 10) return;
        len = Number(buf.readBigUInt64BE(2));
        at = 10;
      }
      const masked = (buf[1] & 0x80) !== 0;
      const key = masked ? buf.subarray(at, at + 4) : null;
      if (masked) at += 4;
      if (buf.length < at + len) return;
      const payload = Buffer.from(buf.subarray(at, at + len));
      if (masked) for (let i = 0; i < payload.length; i++) payload[i] ^= key[i % 4];
      buf = buf.subarray(at + len);
      onFrame(opcode, payload);
    }
  };
}

function next(id, n) {
  return JSON.stringify({id, type: 'next', payload: {data: {ticks: {n}}}});
}

function serve(mode, socket) {
  let subscribed = false;
  socket.on('data', reader((opcode, payload) => {
    if (opcode === 8) {
      socket.end(frame(8, payload.subarray(0, 2)));
      return;
    }
    if (opcode === 9) {
      if (mode !== 'silent') socket.write(frame(10, payload));
      return;
    }
    if (opcode !== 1) return;
    const msg = JSON.parse(payload.toString());
    if (msg.type === 'pong' && mode === 'protocol-ping' && subscribed) {
      socket.write(frame(1, next(subscribed, 1)));
      socket.write(text({id: subscribed, type: 'complete'}));
      return;
    }
    if (msg.type === 'connection_init') {
      if (mode === 'never-ack') return;
      if (mode === 'refuse-no-code') {
        socket.write(text({type: 'connection_error', payload: {message: 'bad token'}}));
        socket.end(frame(8, ''));
        return;
      }
      socket.write(text({type: 'connection_ack'}));
      return;
    }
    if (msg.type !== 'subscribe' || subscribed) return;
    subscribed = msg.id;
    const id = msg.id;
    switch (mode) {
      case 'fragmented': {
        const whole = next(id, 1);
        socket.write(frame(1, whole.slice(0, 5), {fin: false}));
        socket.write(frame(0, whole.slice(5, 20), {fin: false}));
        socket.write(frame(0, whole.slice(20)));
        socket.write(text({id, type: 'complete'}));
        break;
      }
      case 'control-in-fragments': {
        const whole = next(id, 1);
        socket.write(frame(1, whole.slice(0, 10), {fin: false}));
        socket.write(frame(9, 'between'));
        socket.write(frame(0, whole.slice(10)));
        socket.write(text({id, type: 'complete'}));
        break;
      }
      case 'masked':
        socket.write(frame(1, next(id, 1), {mask: true}));
        break;
      case 'payload-first':
        socket.write(text({payload: {data: {ticks: {n: 1}}}, type: 'next', id}));
        socket.write(text({id, type: 'complete'}));
        break;
      case 'data-twice':  // the later member stands
        socket.write(frame(1, `{"id":${JSON.stringify(id)},"type":"next","payload":` +
                                  '{"data":{"ticks":{"n":7}},"data":{"ticks":{"n":1}}}}'));
        socket.write(text({id, type: 'complete'}));
        break;
      case 'near-ids':
        for (const near of ['0' + id, '+' + id, ' ' + id, id + ' ', id + '.0', id + 'x']) {
          socket.write(frame(1, next(near, 7)));
        }
        socket.write(frame(1, next(id, 1)));
        socket.write(text({id, type: 'complete'}));
        break;
      case 'misfit':
        socket.write(text({id, type: 'next', payload: {data: {ticks: {n: 'one'}}}}));
        break;
      case 'bad-utf8': {
        const raw = Buffer.from(next(id, 1).replace('"next"', '"next","x":"\u0001"'));
        raw[raw.indexOf(1)] = 0xff;
        socket.write(frame(1, raw));
        break;
      }
      case 'split-utf8': {  // the euro sign's three bytes, one in the first fragment
        const whole = Buffer.from(next(id, 1).replace('"next"', '"next","x":"\u20ac"'));
        const at = whole.indexOf(0xe2) + 1;
        socket.write(frame(1, whole.subarray(0, at), {fin: false}));
        socket.write(frame(0, whole.subarray(at)));
        socket.write(text({id, type: 'complete'}));
        break;
      }
      case 'cut-utf8':
        socket.write(frame(1, Buffer.concat([Buffer.from(next(id, 1)), Buffer.from([0xe2, 0x82])])));
        break;
      case 'close-in-fragments': {
        socket.write(frame(1, next(id, 1).slice(0, 10), {fin: false}));
        const code = Buffer.alloc(2);
        code.writeUInt16BE(4409);
        socket.write(frame(8, code));
        break;
      }
      case 'continuation-first':
        socket.write(frame(0, next(id, 1)));
        break;
      case 'message-in-fragments':
        socket.write(frame(1, next(id, 1).slice(0, 10), {fin: false}));
        socket.write(frame(1, next(id, 1)));
        break;
      case 'fragmented-ping':
        socket.write(frame(9, 'half', {fin: false}));
        break;
      case 'long-ping':
        socket.write(frame(9, 'p'.repeat(126)));
        break;
      case 'reserved-bits':
        socket.write(frame(1, next(id, 1), {rsv: 4}));
        break;
      case 'oversized-fragments': {
        const piece = 'x'.repeat(512 << 10);
        socket.write(frame(1, `{"id":${JSON.stringify(id)},"type":"next","pad":"`, {fin: false}));
        for (let i = 0; i < 4; i++) socket.write(frame(0, piece, {fin: false}));
        socket.write(frame(0, '"}'));
        break;
      }
      case 'burst': {  // more than a turn reads: the rest must not wait for more bytes
        const pong = text({type: 'pong', payload: {pad: 'x'.repeat(100)}});
        const many = Array(Math.ceil((512 << 10) / pong.length)).fill(pong);
        socket.write(Buffer.concat([...many, Buffer.from(text({id, type: 'next',
          payload: {data: {ticks: {n: 1}}}})), text({id, type: 'complete'})]));
        break;
      }
      case 'unknown-opcode':
        socket.write(frame(3, 'what'));
        break;
      case 'binary':
        socket.write(frame(2, next(id, 1)));
        break;
      case 'oversized':
        socket.write(frame(1, JSON.stringify(
            {id, type: 'next', payload: {data: {ticks: {n: 1}}, pad: 'x'.repeat(2 << 20)}})));
        break;
      case 'ping-flood': {
        socket.pause();
        const ping = frame(9, 'p'.repeat(125));
        const flood = () => {
          while (!socket.destroyed && socket.write(ping)) {
          }
          if (!socket.destroyed) socket.once('drain', flood);
        };
        flood();
        break;
      }
      case 'protocol-ping':
        socket.write(text({type: 'ping'}));
        break;
      case 'close-no-code':
        socket.write(frame(8, ''));
        break;
      default:
        break;
    }
  }));
  socket.on('error', () => {});
}

const server = http.createServer((req, res) => res.writeHead(426).end());
server.on('upgrade', (req, socket) => {
  const accept =
      crypto.createHash('sha1').update(req.headers['sec-websocket-key'] + GUID).digest('base64');
  socket.write('HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n' +
               `Sec-WebSocket-Accept: ${accept}\r\nSec-WebSocket-Protocol: graphql-transport-ws\r\n\r\n`);
  serve(req.url.slice(1), socket);
});
server.listen(0, '127.0.0.1', () => console.log(server.address().port));
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
