#!/usr/bin/env python3
"""A model of a player's line in front of a loopback server, for bench/line.

Every connection accepted on LISTEN_PORT is joined to 127.0.0.1:TARGET_PORT.
The line adds DELAY_MS of one-way delay in each direction (so a round trip
costs twice that; the connection itself is opened one round trip late, as a
TCP handshake would be) and lets at most RATE_MBIT megabits per second through
in each direction, all connections sharing it. Bytes wait in the line, not in
the kernel: each connection holds at most a few MiB in flight before its
reader waits.

    proxy.py LISTEN_PORT TARGET_PORT DELAY_MS RATE_MBIT

Prints "ready" once it listens; ends on SIGTERM.
"""
import asyncio
import signal
import sys

CHUNK = 65536
IN_FLIGHT_CHUNKS = 64  # per connection and direction


class Link:
    """One direction of the line: a shared rate and a fixed delay."""

    def __init__(self, delay, bytes_per_second):
        self.delay = delay
        self.bytes_per_second = bytes_per_second
        self.free_at = 0.0

    def arrival(self, size):
        now = asyncio.get_running_loop().time()
        self.free_at = max(self.free_at, now) + size / self.bytes_per_second
        return self.free_at + self.delay


async def pump(reader, writer, link):
    queue = asyncio.Queue(IN_FLIGHT_CHUNKS)

    async def deliver():
        loop = asyncio.get_running_loop()
        while True:
            at, data = await queue.get()
            if data is None:
                break
            wait = at - loop.time()
            if wait > 0:
                await asyncio.sleep(wait)
            writer.write(data)
            await writer.drain()
        if writer.can_write_eof():
            writer.write_eof()

    delivering = asyncio.ensure_future(deliver())
    try:
        while True:
            data = await reader.read(CHUNK)
            if not data:
                break
            await queue.put((link.arrival(len(data)), data))
    except (ConnectionError, OSError):
        pass
    await queue.put((0.0, None))
    try:
        await delivering
    except (ConnectionError, OSError):
        pass


async def main():
    listen_port, target_port = int(sys.argv[1]), int(sys.argv[2])
    delay = float(sys.argv[3]) / 1000.0
    rate = float(sys.argv[4]) * 1_000_000 / 8
    up, down = Link(delay, rate), Link(delay, rate)

    async def join(client_reader, client_writer):
        await asyncio.sleep(2 * delay)  # the handshake's round trip
        try:
            server_reader, server_writer = await asyncio.open_connection("127.0.0.1", target_port)
        except OSError:
            client_writer.close()
            return
        await asyncio.gather(pump(client_reader, server_writer, up),
                             pump(server_reader, client_writer, down))
        for writer in (client_writer, server_writer):
            writer.close()

    server = await asyncio.start_server(join, "127.0.0.1", listen_port, backlog=512)
    stop = asyncio.Event()
    asyncio.get_running_loop().add_signal_handler(signal.SIGTERM, stop.set)
    print("ready", flush=True)
    async with server:
        await stop.wait()


if __name__ == "__main__":
    asyncio.run(main())
