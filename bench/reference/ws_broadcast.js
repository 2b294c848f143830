// The reference for the raw-log fan-out benchmark: a plain broadcast server on the
// `ws` package. It reads a process's output from standard input as it arrives and
// sends every chunk to every client as the same frame the server under test sends
// (an "add" patch of a STDOUT entry), then {"finished":true} when the input ends.
// Usage: node ws_broadcast.js PORT   (prints "listening" once it accepts)
'use strict';
const { WebSocketServer } = require('ws');

const port = Number(process.argv[2]);
const server = new WebSocketServer({ host: '127.0.0.1', port, perMessageDeflate: false });
const clients = new Set();
let entry = 0;

server.on('connection', (ws) => {
  clients.add(ws);
  ws.on('close', () => clients.delete(ws));
  ws.on('error', () => clients.delete(ws));
});
server.on('listening', () => process.stdout.write('listening\n'));

function broadcast(text) {
  for (const ws of clients) ws.send(text);
}

// Decoded as UTF-8 across chunk boundaries, as the server under test does.
process.stdin.setEncoding('utf8');
process.stdin.on('data', (text) => {
  const frame = JSON.stringify({
    JsonPatch: [{ op: 'add', path: '/entries/' + entry++, value: { type: 'STDOUT', content: text } }],
  });
  broadcast(frame);
});
process.stdin.on('end', () => {
  broadcast('{"finished":true}');
  let pending = clients.size;
  if (pending === 0) process.exit(0);
  for (const ws of clients) {
    ws.close();
    ws.on('close', () => {
      if (--pending === 0) process.exit(0);
    });
  }
});
