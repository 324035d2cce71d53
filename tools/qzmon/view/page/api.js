// Requests to the viewer's server. Control requests carry the page's token
// in a header, which a page of another site cannot send.
const token = document.querySelector('meta[name="qz-token"]').content;

export async function getJSON(path) {
  const response = await fetch(path, { cache: 'no-store' });
  if (!response.ok) throw new Error(`${path}: ${response.status}`);
  return response.json();
}

// The server's answer as { status, body } (body parsed when it is JSON).
export async function post(path, text) {
  const response = await fetch(path, {
    method: 'POST',
    headers: { 'X-QZ-Token': token, 'Content-Type': 'text/plain' },
    body: text ?? '',
  });
  const type = response.headers.get('Content-Type') || '';
  const body = type.startsWith('application/json') ? await response.json() : { error: (await response.text()).trim() };
  return { status: response.status, body };
}

// Telemetry: `onEvent` gets each parsed message, `onLink` true/false as the
// connection comes and goes (the browser reconnects by itself).
export function telemetry(onEvent, onLink) {
  const source = new EventSource('/api/events');
  source.onopen = () => onLink(true);
  source.onerror = () => onLink(false);
  source.onmessage = (message) => onEvent(JSON.parse(message.data));
  return source;
}
