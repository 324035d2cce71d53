// Camera images: each camera asks for its newest frame as soon as it has
// drawn the last one, so a slow browser simply sees fewer frames. A camera
// whose stream is not running (`running()` false) is not asked: a browser
// keeps only six connections to a server, and the controls need one.
// `url`: where the frames come from (a camera's own by default).
export function startCamera(figure, counters, running, url = `/api/frames/${figure.dataset.camera}`) {
  const name = figure.dataset.camera || `set${figure.dataset.setMember}`;
  const canvas = figure.querySelector('canvas');
  const meta = figure.querySelector('.meta');
  const idle = figure.querySelector('.idle');
  const context = canvas.getContext('2d');
  let after = 0;
  counters[name] = 0;
  async function next() {
    // A stopped camera's tile says so instead of staying black (or keeping
    // the last frame it had as if it were current).
    if (!running()) {
      if (idle.hidden) {
        idle.hidden = false;
        context.clearRect(0, 0, canvas.width, canvas.height);
        meta.textContent = '';
      }
      setTimeout(next, 250);
      return;
    }
    idle.hidden = true;
    try {
      const response = await fetch(`${url}?after=${after}`, { cache: 'no-store' });
      if (response.status === 200) {
        const bitmap = await createImageBitmap(await response.blob());
        if (canvas.width !== bitmap.width || canvas.height !== bitmap.height) {
          canvas.width = bitmap.width;
          canvas.height = bitmap.height;
        }
        context.drawImage(bitmap, 0, 0);
        meta.textContent = `${bitmap.width}×${bitmap.height} · #${response.headers.get('X-Frame-Sequence')}`;
        bitmap.close();
        after = Number(response.headers.get('X-Frame-Number'));
        counters[name] += 1;
        figure.hidden = false;
        const unit = response.headers.get('X-Depth-Unit');
        if (unit) {
          const digits = unit === 'm' ? 3 : 0;
          const label = (header) => `${Number(response.headers.get(header)).toFixed(digits)} ${unit}`;
          figure.querySelector('.near').textContent = label('X-Depth-Near');
          figure.querySelector('.far').textContent = label('X-Depth-Far');
        }
      } else if (response.status !== 204) {
        meta.textContent = `(${response.status})`;
        await pause(1000);
      }
    } catch (error) {
      meta.textContent = '(no connection)';
      await pause(1000);
    }
    setTimeout(next, 0);
  }
  next();
}

function pause(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}
