"""A Flight server on loopback that keeps every upload, for the tests to read back."""

import threading

import pyarrow.flight as flight


class RecordingFlightServer(flight.FlightServerBase):
    def __init__(self, port=0):
        super().__init__(f"grpc://127.0.0.1:{port}")
        self.uploads = []  # (descriptor path, [record batches])
        self.arrived = threading.Condition()
        self.stall = None  # an Event: while set to one that is not set, uploads hang
        self.reject = None  # an exception: while set, every upload fails with it

    @property
    def location(self):
        return f"grpc://127.0.0.1:{self.port}"

    def do_put(self, context, descriptor, reader, writer):
        if self.stall is not None:
            self.stall.wait()
            return
        if self.reject is not None:
            raise self.reject
        batches = [chunk.data for chunk in reader]
        with self.arrived:
            self.uploads.append((descriptor.path, batches))
            self.arrived.notify_all()

    def wait_for(self, count, timeout=10):
        with self.arrived:
            if not self.arrived.wait_for(lambda: len(self.uploads) >= count, timeout):
                raise AssertionError(f"{len(self.uploads)} of {count} uploads arrived")
        return self.uploads

    def rows(self):
        """Every uploaded row, as a dict, in arrival order."""
        return [row for _, batches in self.uploads for batch in batches for row in batch.to_pylist()]
