// The picker that adds the catalog selection to one of the user's own collections.

import type { CatalogTexts } from './texts';
import type { CatalogCollection } from '../bridge/records';

interface Props {
  t: CatalogTexts;
  collections: readonly CatalogCollection[];
  chosen: string;
  adding: boolean;
  onChoose(id: string): void;
  onAdd(): void;
  onClose(): void;
}

export function CollectionPicker({ t, collections, chosen, adding, onChoose, onAdd, onClose }: Props) {
  return (
    <div class="collection-picker">
      <label class="field">
        <span>{t.chooseCollection}</span>
        <select value={chosen} onChange={(e) => onChoose((e.currentTarget as HTMLSelectElement).value)}>
          <option value="">{t.chooseCollection}</option>
          {collections.map((c) => (
            <option key={c.id} value={c.id}>
              {c.title}
            </option>
          ))}
        </select>
      </label>
      <button type="button" class="button button-coral" disabled={adding || chosen === ''} onClick={onAdd}>
        {adding ? t.loading : t.addItems}
      </button>
      <button type="button" class="button button-quiet" disabled={adding} onClick={onClose}>
        {t.clearSelection}
      </button>
      {collections.length === 0 && <p class="collection-picker-empty">{t.empty}</p>}
    </div>
  );
}
