// Camera settings: one field per setter, and the library's answer to the
// last value sent (accepted, refused or failed). Where the SDK says (the
// simulator does), a field holds the camera's current value and hints at
// the range it accepts; otherwise it keeps the last value the camera took.
import { post } from './api.js';

const names = { color_camera: 'Colour camera', tof_camera: 'Depth camera', fisheye_cameras: 'Fisheye cameras',
  eyetracking_camera: 'Eye-tracking camera' };

export function buildSettings(container, settings) {
  const groups = new Map();
  for (const setting of settings) {
    if (!groups.has(setting.camera)) {
      const fieldset = document.createElement('fieldset');
      const legend = document.createElement('legend');
      legend.textContent = names[setting.camera] || setting.camera;
      fieldset.append(legend);
      container.append(fieldset);
      groups.set(setting.camera, fieldset);
    }
    const row = document.createElement('div');
    row.className = 'setting';
    row.dataset.setting = setting.name;
    const id = `setting-${setting.name}`;
    const label = document.createElement('label');
    label.htmlFor = id;
    label.textContent = setting.name.slice(setting.camera.length + 1).replace(/_/g, ' ');
    const input = document.createElement('input');
    input.id = id;
    input.type = 'number';
    input.step = setting.type === 'float' ? '0.1' : '1';
    const hint = document.createElement('span');
    hint.className = 'hint';
    const known = (body) => {
      if (body.current === undefined) return;
      input.value = String(body.current);
      input.min = String(body.min);
      input.max = String(body.max);
      const range = `${body.min}–${body.max}`;
      input.placeholder = range;
      hint.textContent = `${range}, initially ${body.initial}`;
      input.title = `accepts ${range}; the camera started at ${body.initial}`;
    };
    known(setting);
    const button = document.createElement('button');
    button.textContent = 'apply';
    const answer = document.createElement('span');
    answer.className = 'answer';
    button.onclick = async () => {
      answer.textContent = '…';
      answer.className = 'answer';
      try {
        const { status, body } = await post(`/api/settings/${setting.name}`, input.value.trim());
        if (status === 200) {
          answer.textContent = `${body.answer}: ${body.detail}`;
          answer.className = `answer ${body.answer}`;
          known(body);
        } else {
          answer.textContent = body.error;
          answer.className = 'answer failed';
        }
      } catch (error) {
        answer.textContent = String(error);
        answer.className = 'answer failed';
      }
    };
    row.append(label, input, button, hint, answer);
    groups.get(setting.camera).append(row);
  }
}
